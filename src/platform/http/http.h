// A blocking HTTP client: one request at a time, TLS against the system's certificate store,
// the proxy taken from the environment, and a body size limit while reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace ov::http {

using Bytes = std::vector<std::uint8_t>;
using Header = std::pair<std::string, std::string>;

// Reads one environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
Environment process_environment();

enum class Redirects {
  // A 3xx is an answer like any other: nothing is sent to the address it names.
  None,
  // Followed (at most 10 in a row), but only to https addresses; a redirect elsewhere fails.
  HttpsOnly,
};

struct ClientSettings {
  std::string user_agent;
  // The whole call, from connecting to the last body byte.
  std::chrono::milliseconds time_limit{60'000};
  // How long a request with a body waits for "100 Continue" before sending the body anyway.
  std::chrono::milliseconds expect_continue_wait{1'000};
  // Ends a call that receives nothing for this long (whole seconds), however long it may take.
  std::optional<std::chrono::milliseconds> stall_limit;
  Redirects redirects = Redirects::None;
  // Default for requests that set no limit of their own.
  std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
  // Where the proxy variables and SSL_CERT_FILE / SSL_CERT_DIR are read, when the client is
  // made. The proxy is the first set among ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
  // HTTP_PROXY, http_proxy; NO_PROXY, or else no_proxy, lists the hosts reached directly.
  Environment environment = process_environment();
};

// The status line and headers of an answer.
struct ResponseHead {
  int status = 0;
  // As the server wrote it (HTTP/2 has none).
  std::string reason;
  // In the order received; names as the server wrote them.
  std::vector<Header> headers;

  // The first value of a header, the name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Takes an answer's body as it arrives, in place of `Response::body`.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once the head is known, before the first byte (also for an answer without a body): the
  // length the answer declares, when it does. An error ends the call, its text as the
  // answer's `body_error`.
  virtual Status begin(const ResponseHead& head, std::optional<std::uint64_t> declared) = 0;
  virtual Status write(const std::uint8_t* data, std::size_t size) = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as it is for any method but GET and HEAD; must stay valid during `send`.
  std::span<const std::uint8_t> body;
  // Overrides the client's limit for this answer's body.
  std::optional<std::uint64_t> body_limit;
  // Asked once the answer's head is known: how many bytes to keep free in front of the body
  // in `Response::body`. With a declared Content-Length the buffer is allocated once, at its
  // final size.
  std::function<std::size_t(const ResponseHead&)> body_room;
  // When set, the body goes there as it arrives (the limit holds all the same) and
  // `Response::body` stays empty; `body_room` is not asked. Must outlive `send`.
  BodySink* body_sink = nullptr;
};

struct Response {
  ResponseHead head;
  // `body_offset` bytes of room (zeros) followed by the answer's body.
  Bytes body;
  std::size_t body_offset = 0;
  // Set when the head arrived but the body could not be read whole: longer than the limit,
  // cut off, or out of time. `body` then holds what was read.
  std::optional<std::string> body_error;

  int status() const { return head.status; }
  std::span<const std::uint8_t> body_bytes() const {
    return std::span<const std::uint8_t>(body).subspan(body_offset);
  }
  std::string_view body_text() const {
    auto bytes = body_bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

class Client {
 public:
  virtual ~Client() = default;
  // An error only when no answer came at all (name resolution, connection, TLS, time limit,
  // a malformed answer, a request that cannot be built); its text describes the failure.
  // Error statuses are answers.
  virtual Result<Response> send(const Request& request) = 0;
};

// A client on libcurl. Connections are kept for later requests of the same client.
std::unique_ptr<Client> make_client(ClientSettings settings);

// The standard reason phrase of a status ("Not Found"); empty for an unknown status.
std::string_view standard_reason_phrase(int status);

}  // namespace ov::http
