/*
 * Implements the control server's building blocks: the channel that hands a hub answer to a
 * waiting relay, random token and session id generation, the hub guard, the shared bearer token,
 * and the HTTP server's startup and serving loop. start_control_http_server binds a loopback port
 * and installs the header checks. serve_control_requests then pulls exchanges from it, answers
 * those that fail the checks on the serving thread and gives the rest a detached thread each,
 * which keeps the ControlServer alive through its shared pointer.
 */
#include "control/control.h"

#include <system_error>
#include <thread>

#include "control/endpoint.h"
#include "platform/fatal.h"
#include "platform/posix/tcp_listener.h"
#include "platform/random.h"

namespace ov {

void ReplyChannel::send(std::optional<nlohmann::json> answer) {
  {
    std::lock_guard lock(mutex_);
    // The first answer wins; later sends, and sends after close, are dropped.
    if (answer_ || closed_) return;
    answer_ = std::move(answer);
  }
  wake_.notify_all();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

std::optional<std::optional<nlohmann::json>> ReplyChannel::wait_for(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups; on timeout or close with no answer, answer_ is still
  // empty and so is the result.
  wake_.wait_for(lock, timeout, [this] { return answer_.has_value() || closed_; });
  return std::move(answer_);
}

std::string new_control_token() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto bytes = random_bytes(32);
  std::string token;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    // Each byte adds 8 bits and whole 6-bit groups leave high bits first; only the low held+8 bits
    // are read, so bits overflowing its top is harmless. 32 bytes give 256 bits: 42 characters
    // here and 4 bits left.
    while (held >= 6) {
      held -= 6;
      token += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  // The 4 leftover bits are shifted up by 2 and padded with zero bits into the 43rd character; no
  // '=' padding is added.
  if (held > 0) token += kAlphabet[(bits << (6 - held)) & 0x3F];
  return token;
}

std::string new_session_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t byte : random_bytes(16)) {
    // High nibble first: byte 0xA5 gives "a5".
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  return id;
}

std::optional<std::string> require_hub(std::string_view label, bool suite) {
  if (!suite) return "off: not the suite";
  if (label == "main") return std::nullopt;
  return "not_allowed: only the hub";
}

void ControlToken::set(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string ControlToken::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

bool ControlToken::matches(std::string_view given) const {
  std::lock_guard lock(mutex_);
  // Unequal lengths return at once; otherwise every byte pair is XORed into difference, so one
  // differing byte leaves it non-zero.
  if (token_.empty() || given.size() != token_.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < token_.size(); ++i) {
    difference |= static_cast<unsigned char>(token_[i]) ^ static_cast<unsigned char>(given[i]);
  }
  return difference == 0;
}

std::string control_server_info(ControlServer& server) {
  nlohmann::json info = {
      {"port", server.port},
      {"running", true},
      {"token", server.token->get()},
      {"url", "http://127.0.0.1:" + std::to_string(server.port) + "/mcp"},
  };
  return info.dump();
}

std::unique_ptr<HttpServer> start_control_http_server(std::shared_ptr<ControlToken> token) {
  HttpServerLimits limits;
  limits.body_bytes = kControlBodyLimit;
  // shielded is the same for every port tried; the shared token means later set calls are seen.
  limits.shielded = [token](const HttpRequest& request) {
    return bearer_token_passes(request.headers, *token);
  };
  for (unsigned port = kFirstControlPort; port <= kLastControlPort; ++port) {
    auto listener = listen_on_loopback(static_cast<std::uint16_t>(port), kControlBacklog);
    if (!listener) continue;
    // screen is rebuilt per port, since the Host check needs the port actually bound.
    limits.screen = [port = static_cast<std::uint16_t>(port), token](const HttpRequest& request) {
      return refusal_before_the_token(request, port, *token);
    };
    // A port whose listener binds but whose server fails to start is passed over for the next one.
    if (auto server = HttpServer::start(*listener, limits)) return server;
  }
  return nullptr;
}

void serve_control_requests(App& app, std::shared_ptr<ControlServer> server) {
  for (;;) {
    HttpQueueItem item = server->http->next();
    auto* exchange = std::get_if<std::unique_ptr<HttpExchange>>(&item);
    if (!exchange) return;  // the stop signal, or the listener failed
    // The HTTP server ran these checks on the header already; again here, since a chunked body
    // is only found too large while it is read, and the token may have changed meanwhile.
    // They never wait, so a request without the token never gets a thread of its own.
    if (refuse_before_the_token(**exchange, *server)) continue;
    try {
      // The request owns its exchange, which is answered and gone before the thread lets go of
      // the server.
      std::thread([&app, server, request = std::move(*exchange)]() mutable {
        handle_request_with_the_token(std::move(request), app, *server);
      }).detach();
    } catch (const std::system_error& e) {
      fatal(std::string("unable to start a control request thread: ") + e.what());
    }
  }
}

}  // namespace ov
