// A small HTTP client for tests of servers on loopback: raw requests out, parsed replies in,
// every wait bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_call.h"

namespace ov::testing {

struct HttpReply {
  bool received = false;  // false: the connection ended or the deadline passed first
  unsigned status = 0;
  std::vector<Header> headers;  // in the order received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
  nlohmann::json json() const;  // the body as JSON; discarded when it is none
};

class TestConnection {
 public:
  // `source`: the loopback address the connection comes from (127.0.0.1 when empty).
  explicit TestConnection(std::uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20),
                          const std::string& source = "");
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const;
  // Sends raw bytes; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads one reply. `head`: the reply to a HEAD request, which has no body.
  HttpReply read_reply(bool head = false);
  HttpReply exchange(std::string_view raw_request, bool head = false);
  // True when the server closes the connection within the deadline (any bytes before are read
  // and dropped).
  bool closed_by_server();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request as text: the method, target and headers as given, then Content-Length and the body
// when there is one (`body` not nothing).
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<Header>& headers,
                        std::optional<std::string_view> body = std::nullopt);

}  // namespace ov::testing
