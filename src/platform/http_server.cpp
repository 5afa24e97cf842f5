// The HTTP server on Boost.Beast: one io thread runs the acceptor and every connection; request
// threads answer through HttpExchange, which posts the answer back to the io thread.
#include "platform/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fatal.h"

namespace ov {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// After an answer that closes the connection, what the client still sends is read and dropped
// for a moment, so that closing does not reset the connection before the client has read it.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{64} << 20;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a closing server waits for answers still being written.
constexpr auto kFinalAnswersTime = std::chrono::seconds(5);

std::string http_date() {
  // Written by hand: strftime would follow the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

bool quiet_end(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe;
}

// Accept failures that concern one connection only.
bool transient_accept_error(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || ec == net::error::would_block || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// Accept failures that pass once the process has resources again.
bool exhausted_accept_error(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

}  // namespace

HttpExchange::HttpExchange(HttpRequest request, std::function<void(HttpResponse)> send)
    : request_(std::move(request)), send_(std::move(send)) {}

HttpExchange::~HttpExchange() {
  if (!send_) return;
  HttpResponse response;
  response.status = 500;
  response.headers = {{"Connection", "close"}};
  respond(std::move(response));
}

void HttpExchange::respond(HttpResponse response) {
  if (!send_) return;
  auto send = std::move(send_);
  send_ = nullptr;
  send(std::move(response));
}

struct HttpServer::Core {
  explicit Core(HttpServerLimits limits_) : limits(std::move(limits_)) {}

  void push(HttpQueueItem item) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    wake.notify_one();
  }

  void accept();

  // Answers handed to the io thread and not yet written: the server waits for them before it
  // closes, so that a request answered just before the end still gets its answer.
  void begin_answer() {
    std::lock_guard lock(mutex);
    ++answers_in_flight;
  }
  void end_answer() {
    {
      std::lock_guard lock(mutex);
      --answers_in_flight;
    }
    answers_written.notify_all();
  }

  // Members used by connections come before the io context, which destroys the connections.
  HttpServerLimits limits;
  std::atomic<std::size_t> connections{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<HttpQueueItem> queue;
  std::size_t answers_in_flight = 0;
  std::condition_variable answers_written;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread thread;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Core& core) : stream_(std::move(socket)), core_(core) {
    ++core_.connections;
  }
  ~Connection() { --core_.connections; }

  void start() { read_request(); }

  // From any thread.
  void answer(HttpResponse response) {
    core_.begin_answer();
    net::post(stream_.get_executor(),
              [self = shared_from_this(), response = std::move(response)]() mutable {
                self->write(std::move(response));
              });
  }

 private:
  struct Outgoing {
    bhttp::response<bhttp::string_body> response;
    std::optional<bhttp::response_serializer<bhttp::string_body>> serializer;
  };

  // On the io thread, after begin_answer.
  void write(HttpResponse response) {
    auto out = std::make_shared<Outgoing>();
    auto& res = out->response;
    bool close = !keep_alive_;
    bool has_connection_header = false;
    res.version(11);
    res.result(response.status);
    for (auto& [name, value] : response.headers) {
      if (beast::iequals(name, "connection")) {
        has_connection_header = true;
        if (beast::iequals(value, "close")) close = true;
      }
      res.insert(name, value);
    }
    res.set(bhttp::field::date, http_date());
    res.set(bhttp::field::server, core_.limits.server_name);
    if (!has_connection_header) {
      if (close) {
        res.set(bhttp::field::connection, "close");
      } else if (version_ == 10) {
        res.set(bhttp::field::connection, "keep-alive");
      }
    }
    if (response.body) res.body() = std::move(*response.body);
    try {
      res.prepare_payload();
    } catch (const std::exception&) {
      // A body on a status that allows none: send the status alone.
      res.body().clear();
      res.prepare_payload();
    }
    out->serializer.emplace(res);
    stream_.expires_after(core_.limits.read_timeout);
    auto done = [self = shared_from_this(), out, close](error_code ec, std::size_t) {
      self->core_.end_answer();
      if (ec) return self->stream_.close();
      if (close) return self->close_gracefully();
      self->read_request();
    };
    // A HEAD answer carries the headers of the body but not the body itself.
    if (head_) {
      bhttp::async_write_header(stream_, *out->serializer, std::move(done));
    } else {
      bhttp::async_write(stream_, *out->serializer, std::move(done));
    }
  }

  void read_request() {
    parser_.emplace();
    parser_->body_limit(core_.limits.body_bytes);
    parser_->header_limit(core_.limits.header_bytes);
    stream_.expires_after(core_.limits.read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec == bhttp::error::body_limit) return hand_out(true);
    if (ec) return on_read_error(ec, 400);
    if (parser_->is_done()) return hand_out(false);
    auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *interim,
                         [self = shared_from_this(), interim](error_code ec, std::size_t) {
                           if (ec) return self->stream_.close();
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (ec == bhttp::error::body_limit) return self->hand_out(true);
                        if (ec) return self->on_read_error(ec, 500);
                        self->hand_out(false);
                      });
  }

  // A request that cannot be read: answered with an empty `status` unless the connection is
  // gone or timed out.
  void on_read_error(const error_code& ec, unsigned status) {
    if (quiet_end(ec)) return stream_.close();
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    HttpResponse response;
    response.status = status;
    core_.begin_answer();
    write(std::move(response));
  }

  void hand_out(bool too_large) {
    stream_.expires_never();
    auto& req = parser_->get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    version_ = req.version();
    head_ = req.method() == bhttp::verb::head;
    if (too_large) {
      request.body_too_large = true;
      keep_alive_ = false;
    } else {
      request.body = std::move(req.body());
      keep_alive_ = req.keep_alive();
    }
    parser_.reset();
    core_.push(std::make_unique<HttpExchange>(
        std::move(request),
        [self = shared_from_this()](HttpResponse response) { self->answer(std::move(response)); }));
  }

  void close_gracefully() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drain_buffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainBytes) return self->stream_.close();
                              self->drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpServer::Core& core_;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::array<char, 16384> drain_buffer_{};
  std::size_t drained_ = 0;
};

}  // namespace

void HttpServer::Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      error_code ignored;
      if (connections.load() >= limits.max_connections) {
        socket.close(ignored);
      } else {
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(std::move(socket), *this)->start();
      }
      return accept();
    }
    if (transient_accept_error(ec)) return accept();
    if (exhausted_accept_error(ec)) {
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    push(HttpServerFailure{"accepting connections failed: " + ec.message()});
  });
}

HttpServer::HttpServer(std::unique_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

std::unique_ptr<HttpServer> HttpServer::start(int listener_fd, HttpServerLimits limits) {
  auto core = std::make_unique<Core>(std::move(limits));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_fd);
    return nullptr;
  }
  error_code ec;
  core->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return nullptr;
  }
  auto endpoint = core->acceptor.local_endpoint(ec);
  if (ec) return nullptr;
  core->accept();
  try {
    core->thread = std::thread([io = &core->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
          // A handler that threw loses its connection; the others go on.
        }
      }
    });
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start the HTTP server's thread: ") + e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core), endpoint.port()));
}

HttpServer::~HttpServer() {
  std::deque<HttpQueueItem> left;
  {
    std::lock_guard lock(core_->mutex);
    left.swap(core_->queue);
  }
  left.clear();
  net::post(core_->io, [core = core_.get()] {
    error_code ignored;
    core->acceptor.close(ignored);
    core->retry.cancel();
  });
  {
    std::unique_lock lock(core_->mutex);
    core_->answers_written.wait_for(lock, kFinalAnswersTime,
                                    [this] { return core_->answers_in_flight == 0; });
  }
  core_->work.reset();
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
}

HttpQueueItem HttpServer::next() {
  std::unique_lock lock(core_->mutex);
  core_->wake.wait(lock, [this] { return !core_->queue.empty(); });
  HttpQueueItem item = std::move(core_->queue.front());
  core_->queue.pop_front();
  return item;
}

void HttpServer::stop() { core_->push(HttpServerStop{}); }

}  // namespace ov
