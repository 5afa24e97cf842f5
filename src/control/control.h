// The local control server's shared state: the bearer token, the running server, the relays
// waiting for the hub page's answers, and the relay counter.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/http_server.h"
#include "platform/state_registry.h"

namespace ov {

inline constexpr std::uint16_t kFirstControlPort = 47615;
inline constexpr std::uint16_t kLastControlPort = 47634;
// As long as the kernel allows: a flood of connections that fills the line of those not yet
// accepted would drop a tool's connection attempts too, which TCP retries only after seconds.
inline constexpr int kControlBacklog = SOMAXCONN;
inline constexpr std::size_t kControlBodyLimit = std::size_t{4} << 20;

using SessionClock = std::chrono::steady_clock;

// A running server's copy of the bearer token, also held by its HTTP server, which asks it
// which requests come from a tool.
class ControlToken {
 public:
  void set(std::string token);
  std::string get() const;
  // Whether `given` is the token; the time taken does not depend on where they differ. While
  // the token is empty nothing matches.
  bool matches(std::string_view given) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

// One running server, shared by the server slot, the serving thread and every request thread;
// its HTTP server closes the listener when the last of them lets go.
struct ControlServer {
  ControlServer(std::unique_ptr<HttpServer> http_server, std::shared_ptr<ControlToken> token_copy)
      : http(std::move(http_server)), port(http->port()), token(std::move(token_copy)) {}

  const std::unique_ptr<HttpServer> http;
  const std::uint16_t port;
  const std::shared_ptr<ControlToken> token;
  std::mutex session_mutex;
  // MCP session ids and `control:` keys, each with its time of last use.
  std::map<std::string, SessionClock::time_point> sessions;
};

// Carries one answer from the hub page to the relay waiting for it: a JSON value, or nothing
// when the page answered null. Sending never blocks.
class ReplyChannel {
 public:
  void send(std::optional<nlohmann::json> answer);
  // The sending end went away: a waiting relay gets no reply.
  void close();
  // The answer, or nothing when the channel closed or the time ran out first.
  std::optional<std::optional<nlohmann::json>> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::optional<std::optional<nlohmann::json>> answer_;
};

// The sending end, kept in the pending table; dropping it closes the channel.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ~ReplySender() { channel_->close(); }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(std::optional<nlohmann::json> answer) { channel_->send(std::move(answer)); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

struct Control {
  std::mutex token_mutex;
  std::optional<std::string> token;
  std::mutex server_mutex;
  std::shared_ptr<ControlServer> server;
  std::mutex pending_mutex;
  std::map<std::uint64_t, std::unique_ptr<ReplySender>> pending;  // by relay id
  std::atomic<std::uint64_t> relay_counter{0};
  // How long a relay waits for the hub page.
  std::chrono::milliseconds relay_wait = std::chrono::seconds(120);
};

template <>
struct StateName<Control> {
  static constexpr const char* value = "control::Control";
};

// 32 random bytes in unpadded base64url: 43 characters.
std::string new_control_token();
// 16 random bytes as lower-case hex: 32 characters.
std::string new_session_id();

// The hub guard: nothing when the caller may use the control commands, else the error text.
std::optional<std::string> require_hub(std::string_view label, bool suite);

// {"port":..,"running":true,"token":..,"url":..} of a running server.
std::string control_server_info(ControlServer& server);

// Binds the first free port of 47615..47634 and starts a server there; nothing when none binds.
// The checks up to the token answer a request on its header alone, so that nothing of a body
// is read or kept for a client without it; requests that carry `token` are shielded:
// connections without it cannot crowd them out.
std::unique_ptr<HttpServer> start_control_http_server(std::shared_ptr<ControlToken> token);

// The serving thread's body: answers the requests that fail the checks up to the token itself
// and hands each other request to a thread of its own, until the stop signal or a failure of
// the listener.
void serve_control_requests(App& app, std::shared_ptr<ControlServer> server);

}  // namespace ov
