// An HTTP/1.1 server on a listener that the caller has already bound. It accepts connections
// and reads requests on threads of its own, and hands each complete request out through a
// queue; whoever takes a request answers it once, from any thread. A connection reads its next
// request only after the previous one was answered. Requests whose framing could be read in
// two ways (a Transfer-Encoding other than just "chunked", a second Host or Authorization, a
// trailer after a chunked body) get an empty 400 and their connection closes; they are never
// handed out.
//
// Each connection is told apart by the user that owns its other end, from the kernel: those of
// other users (and of owners the kernel does not name) hold at most a share of the table, go
// first when room is needed, and are served on a thread of their own at the lowest priority,
// so that the io thread of the process's own user spends on them only the accepting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/page_call.h"

namespace ov {

struct HttpRequest {
  std::string method;           // as sent
  std::string target;           // as sent: not decoded, not normalised
  std::vector<Header> headers;  // in the order sent, names as sent
  std::string body;
  // The body went past the server's body limit, by its declared length or while it was read:
  // `body` is empty and the connection cannot carry another request, so the answer should
  // close it.
  bool body_too_large = false;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<Header> headers;  // written in this order, before the server's own
  std::optional<std::string> body;
};

// One request waiting for its answer. Answering twice does nothing; an exchange destroyed
// unanswered gets an empty 500 and its connection is closed. An exchange whose connection was
// closed first is abandoned: answering it, or dropping it, does nothing. Every exchange must be
// gone before its server is destroyed.
class HttpExchange {
 public:
  // `abandoned`, when given, is set by the server once the connection is gone.
  HttpExchange(HttpRequest request, std::function<void(HttpResponse)> send,
               std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  const HttpRequest& request() const { return request_; }
  void respond(HttpResponse response);
  bool abandoned() const { return abandoned_ && abandoned_->load(); }

 private:
  HttpRequest request_;
  std::function<void(HttpResponse)> send_;
  std::shared_ptr<const std::atomic<bool>> abandoned_;
};

struct HttpServerStop {};
struct HttpServerFailure {
  std::string text;
};
using HttpQueueItem =
    std::variant<std::unique_ptr<HttpExchange>, HttpServerStop, HttpServerFailure>;

struct HttpServerLimits {
  std::size_t body_bytes = std::size_t{4} << 20;
  std::uint32_t header_bytes = 64 * 1024;
  // More header fields than this get an empty 431 and the connection closes.
  std::size_t header_fields = 100;
  // From the moment a connection waits for a request (accepted, or its last answer written),
  // it has this long to send the request's whole header.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // A request's body has this long to arrive once its header is in, and a client this long to
  // take an answer.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // The checks that need only a request's header, asked on the connection's thread before
  // anything of its body is read or kept: an answer refuses the request (its connection then
  // closes if a body was left unread), nothing lets it go on. The request has no body yet;
  // `body_too_large` tells a declared length over the limit.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> screen;
  // Which requests come from clients that others must never shut out (a tool with the
  // token, say); asked on the connection's thread for each whole request. None: every request.
  std::function<bool(const HttpRequest&)> shielded;
  // At most this many connections at once. When a new one comes with the table full, one of
  // the others is closed to make room. Other users' connections go first, then the own user's;
  // within each, first the one that has waited longest of those whose last request was not
  // shielded (also while that request is queued or being answered: its exchange is then
  // abandoned and leaves the queue) or that only wait to close; else the one that has waited
  // longest without a complete request (idle, slow or half-sent, or not taking its answer). A
  // connection whose shielded request is being answered is never closed for room, nor is one of
  // the own user for another user's newcomer; when no connection may go, the newcomer is
  // closed. So the queue never holds more requests than there are connections.
  std::size_t max_connections = 256;
  // Of these, at most this many belong to other users: past it, another user's newcomer takes
  // the place of another user's connection, by the same order, or is closed.
  std::size_t max_other_connections = 64;
  // Who owns the other end of an accepted connection: a uid, or nothing when it is not known,
  // which counts as another user. None: asked of the kernel's socket diagnostics.
  std::function<std::optional<uid_t>(int fd)> peer_owner;
  // The own user. None: the process's effective uid.
  std::optional<uid_t> own_uid;
  std::string server_name = "orvane-desktop";
};

class HttpServer {
 public:
  // Takes ownership of `listener_fd`, a TCP socket bound and listening, and starts serving it.
  // Nothing when the socket cannot be used.
  static std::unique_ptr<HttpServer> start(int listener_fd, HttpServerLimits limits = {});

  // Closes the listener and every connection and waits for the server's thread. Queued requests
  // that nobody took are dropped.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The next request, the stop signal, or a failure of the listener; waits while the queue is
  // empty. Items come in queue order; an abandoned exchange never comes out.
  HttpQueueItem next();
  // Puts the stop signal into the queue.
  void stop();

  std::uint16_t port() const { return port_; }

  struct Core;

 private:
  HttpServer(std::unique_ptr<Core> core, std::uint16_t port);
  std::unique_ptr<Core> core_;
  std::uint16_t port_;
};

}  // namespace ov
