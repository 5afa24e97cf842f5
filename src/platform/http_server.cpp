// The HTTP server on Boost.Beast: the io thread runs the acceptor and the own user's
// connections, a second thread at the lowest priority those of other users; request threads
// answer through HttpExchange, which posts the answer back to the connection's thread.
#include "platform/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "platform/fatal.h"
#include "platform/http_request_reader.h"
#include "platform/posix/socket_owner.h"
#include "platform/posix/unique_fd.h"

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
// A connection's read buffer holds the header and what came after it in the same reads, and
// no more: past it, a chunk's size line or a trailer section fails to read.
constexpr std::size_t kReadAhead = 64 * 1024;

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

// Accept failures that concern one connection only (accept(2) lists the network errors that
// Linux passes on from the connection being accepted).
bool transient_accept_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accept failures that pass once the process has resources again.
bool exhausted_accept_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How many descriptors (newcomers to seat, connections closed for room) may wait for the
// thread of other users' connections.
constexpr std::size_t kMostPendingForOthers = 256;

// How many connections one turn of the accept loop takes before the connections already open
// get their turn.
constexpr int kAcceptBatch = 64;

}  // namespace

HttpExchange::HttpExchange(HttpRequest request, std::function<void(HttpResponse)> send,
                           std::shared_ptr<const std::atomic<bool>> abandoned)
    : request_(std::move(request)), send_(std::move(send)), abandoned_(std::move(abandoned)) {}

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
  // Also when abandoned: the connection, closed already, drops the answer on its own thread,
  // where it is also let go.
  send(std::move(response));
}

namespace {
class Connection;
// Whose the other end of a connection is.
enum class Owner { Own, Other };
}  // namespace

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
  void accept_ready();
  // On the thread of `owner`'s connections: gives the connection a place, closing another to
  // make room, or closes it.
  void seat(int fd, Owner owner);
  Owner owner_of(int fd, const sockaddr_storage& peer);
  // Whether a newcomer of `owner` finds no place. Under the table lock.
  bool room_needed(Owner owner) const;
  // Takes the place of the connection that goes first to make room for a newcomer of `owner`,
  // if any may go; the caller closes it, on its own thread, outside the lock. Under the table
  // lock.
  std::shared_ptr<Connection> take_place_for(Owner owner);
  // Runs `work`, which holds `descriptors` descriptors, on the thread of other users'
  // connections.
  void on_others_thread(std::function<void()> work, std::size_t descriptors = 1) {
    others_pending += descriptors;
    net::post(others_io, [this, descriptors, work = std::move(work)] {
      others_pending -= descriptors;
      work();
    });
  }

  // Marks an exchange abandoned and takes it out of the queue, at once, so that `next` never
  // hands one out. The caller lets it go outside the lock, since it answers its connection as
  // it goes.
  std::deque<HttpQueueItem> abandon(std::atomic<bool>& flag) {
    std::deque<HttpQueueItem> gone;
    std::lock_guard lock(mutex);
    flag = true;
    for (auto item = queue.begin(); item != queue.end();) {
      auto* exchange = std::get_if<std::unique_ptr<HttpExchange>>(&*item);
      if (exchange && (*exchange)->abandoned()) {
        gone.push_back(std::move(*item));
        item = queue.erase(item);
      } else {
        ++item;
      }
    }
    return gone;
  }

  // Answers handed to a connection's thread and not yet written: the server waits for them
  // before it closes, so that a request answered just before the end still gets its answer.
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

  // The connections open of one owner, and the two lines of those that may be closed to make
  // room, each longest waiting first. `unshielded` goes first: connections whose last request
  // was not shielded (queued, answered, or followed by a wait for the next one) and connections
  // whose last answer is written before they close. `waiting` holds the others that wait
  // without a complete request, or for their client to take an answer.
  struct Table {
    std::size_t open = 0;
    std::list<Connection*> unshielded;
    std::list<Connection*> waiting;
  };
  Table& table_of(Owner owner) { return owner == Owner::Own ? own : others; }

  // Members used by connections come before the io contexts, which destroy the connections.
  HttpServerLimits limits;
  uid_t own_uid = 0;
  // Io thread only; `local` is the listener's address when it is one address, not a wildcard.
  std::optional<SocketOwners> owners;
  std::optional<sockaddr_storage> local;
  std::mutex table_mutex;
  Table own;
  Table others;
  // Descriptors held by work posted to the other users' thread and not yet begun.
  std::atomic<std::size_t> others_pending{0};
  tcp protocol = tcp::v4();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<HttpQueueItem> queue;
  std::size_t answers_in_flight = 0;
  std::condition_variable answers_written;
  net::io_context io{1};
  net::io_context others_io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  net::executor_work_guard<net::io_context::executor_type> others_work =
      net::make_work_guard(others_io);
  std::thread thread;
  std::thread others_thread;
};

namespace {

std::optional<beast::string_view> first_field(const std::vector<Header>& headers,
                                              beast::string_view name) {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, name)) return beast::string_view(value);
  }
  return std::nullopt;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Core& core, Owner owner)
      : stream_(std::move(socket)),
        buffer_(core.limits.header_bytes + kReadAhead),
        core_(core),
        owner_(owner) {}
  // Its exchange, if any, is gone: it held the connection.
  ~Connection() {
    in_hand_.reset();
    shut();
  }

  Owner owner() const { return owner_; }
  void start() { read_request(); }

  // From any thread.
  void answer(HttpResponse response) {
    core_.begin_answer();
    net::post(stream_.get_executor(),
              [self = shared_from_this(), response = std::move(response)]() mutable {
                self->write(std::move(response));
              });
  }

  // Closes the connection and gives up its place in the table; what is still pending on it
  // ends with an error and does nothing more, and a request of it still unanswered is
  // abandoned. On the connection's thread.
  void shut() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(core_.table_mutex);
      leave_table();
    }
    if (in_hand_) {
      // Before the client can see the close.
      core_.abandon(*in_hand_);
      in_hand_.reset();
    }
    stream_.close();
  }

  // Under the table lock, from any thread: a newcomer takes its place, waiting for a request.
  void enter_table() {
    counted_ = true;
    ++core_.table_of(owner_).open;
    line_ = &core_.table_of(owner_).waiting;
    place_ = line_->insert(line_->end(), this);
  }
  // Under the table lock, from any thread: the place is free again (a connection closed for
  // room gives it up at once, before its own thread closes it).
  void leave_table() {
    if (!counted_) return;
    counted_ = false;
    --core_.table_of(owner_).open;
    leave_line();
  }

 private:
  struct Outgoing {
    bhttp::response<bhttp::string_body> response;
    std::optional<bhttp::response_serializer<bhttp::string_body>> serializer;
  };

  // From now on the connection can be closed to make room: it goes to the end of its line.
  void wait_in_line() {
    std::lock_guard lock(core_.table_mutex);
    if (!counted_) return;  // closed for room: its thread closes it next
    leave_line();
    auto& table = core_.table_of(owner_);
    line_ = unshielded_ || draining_ ? &table.unshielded : &table.waiting;
    place_ = line_->insert(line_->end(), this);
  }
  void step_out_of_line() {
    std::lock_guard lock(core_.table_mutex);
    leave_line();
  }
  // Under the table lock.
  void leave_line() {
    if (!line_) return;
    line_->erase(place_);
    line_ = nullptr;
  }

  // On the connection's thread, after begin_answer.
  void write(HttpResponse response) {
    in_hand_.reset();
    if (closed_) return core_.end_answer();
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
    // A client that does not take its answer holds its place no better than an idle one.
    wait_in_line();
    stream_.expires_after(core_.limits.read_timeout);
    auto done = [self = shared_from_this(), out, close](error_code ec, std::size_t) {
      self->core_.end_answer();
      if (self->closed_) return;
      if (ec) return self->shut();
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
    wait_in_line();
    reader_.emplace(core_.limits.header_fields);
    reader_->header_limit(core_.limits.header_bytes);
    // The declared length is held against the limit only after the framing checks. (No limit
    // at all would not do: Beast 1.74 then takes every declared length as over it.)
    reader_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(core_.limits.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *reader_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (closed_) return;
    if (reader_->too_many_fields()) return refuse(431);
    if (ec) return on_read_error(ec, 400);
    // Refused before anything of the body is read: what follows the header is never parsed.
    if (auto status = reader_->framing_refusal()) return refuse(*status);
    HttpRequest& request = reader_->request();
    version_ = reader_->version();
    head_ = reader_->verb() == bhttp::verb::head;
    const bool body_follows = !reader_->is_done();
    const auto length = reader_->content_length();
    request.body_too_large = length && *length > core_.limits.body_bytes;
    if (core_.limits.screen) {
      if (auto refusal = core_.limits.screen(request)) {
        // Its body is never read, so the connection cannot carry another request.
        keep_alive_ = !body_follows && reader_->keep_alive();
        unshielded_ = true;
        reader_.reset();
        core_.begin_answer();
        return write(std::move(*refusal));
      }
    }
    if (request.body_too_large || !body_follows) return hand_out();
    stream_.expires_after(core_.limits.read_timeout);
    reader_->body_limit(core_.limits.body_bytes);
    const auto expect = first_field(request.headers, "expect");
    if (version_ >= 11 && expect && beast::iequals(*expect, "100-continue")) {
      auto interim =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *interim,
                         [self = shared_from_this(), interim](error_code ec, std::size_t) {
                           if (self->closed_) return;
                           if (ec) return self->shut();
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *reader_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec == bhttp::error::body_limit) {
                          self->reader_->request().body_too_large = true;
                          return self->hand_out();
                        }
                        if (self->reader_->has_trailer()) return self->refuse(400);
                        if (ec) return self->on_read_error(ec, 400);
                        self->hand_out();
                      });
  }

  // A request that cannot be read: answered with an empty `status` unless the connection is
  // gone or timed out.
  void on_read_error(const error_code& ec, unsigned status) {
    if (quiet_end(ec)) return shut();
    refuse(status);
  }

  // An empty answer, after which the connection closes.
  void refuse(unsigned status) {
    unshielded_ = true;
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    reader_.reset();
    HttpResponse response;
    response.status = status;
    core_.begin_answer();
    write(std::move(response));
  }

  void hand_out() {
    // Until its answer comes the connection is not closed by a timer.
    stream_.expires_never();
    HttpRequest request = std::move(reader_->request());
    if (request.body_too_large) {
      request.body = std::string();
      keep_alive_ = false;
    } else {
      keep_alive_ = reader_->keep_alive();
    }
    reader_.reset();
    // Nor for room when the request is shielded; any other stays in the first line to go.
    unshielded_ = core_.limits.shielded && !core_.limits.shielded(request);
    if (unshielded_) {
      wait_in_line();
    } else {
      step_out_of_line();
    }
    in_hand_ = std::make_shared<std::atomic<bool>>(false);
    core_.push(std::make_unique<HttpExchange>(
        std::move(request),
        [self = shared_from_this()](HttpResponse response) { self->answer(std::move(response)); },
        in_hand_));
  }

  void close_gracefully() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    draining_ = true;
    // What is read from now on is dropped.
    buffer_.clear();
    buffer_.shrink_to_fit();
    wait_in_line();
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*drain_buffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainBytes) return self->shut();
                              self->drain();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  HttpServer::Core& core_;
  const Owner owner_;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool closed_ = false;
  // The last request was not shielded, or could not be read.
  bool unshielded_ = false;
  // The last answer is written; what the client still sends is dropped.
  bool draining_ = false;
  // Set when the request handed out is abandoned; held until its answer lands.
  std::shared_ptr<std::atomic<bool>> in_hand_;
  // Under the table lock: whether it holds a place, and its line.
  bool counted_ = false;
  std::list<Connection*>* line_ = nullptr;
  std::list<Connection*>::iterator place_;
  std::unique_ptr<std::array<char, 16384>> drain_buffer_;
  std::size_t drained_ = 0;
};

}  // namespace

// Waits until the listener has connections, then takes them with accept4, so that each socket
// is close-on-exec from its first moment: a program started meanwhile inherits none.
void HttpServer::Core::accept() {
  if (!acceptor.is_open()) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return push(HttpServerFailure{"accepting connections failed: " + ec.message()});
    accept_ready();
  });
}

void HttpServer::Core::accept_ready() {
  // Other users' connections of this turn, handed to their thread in one go.
  auto theirs = std::make_shared<std::vector<UniqueFd>>();
  auto hand_over = [this, &theirs] {
    if (theirs->empty()) return;
    // A descriptor whose turn never comes, the server closing first, is closed with its work.
    on_others_thread(
        [this, theirs] {
          for (auto& fd : *theirs) seat(fd.release(), Owner::Other);
        },
        theirs->size());
  };
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (owner_of(fd, peer) == Owner::Own) {
        seat(fd, Owner::Own);
      } else if (others_pending.load() + theirs->size() >= kMostPendingForOthers) {
        // Their thread is this far behind: their newcomers are closed at once, so that the
        // descriptors waiting for it stay bounded.
        ::close(fd);
      } else {
        theirs->emplace_back(fd);
      }
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (transient_accept_error(error)) continue;
    if (exhausted_accept_error(error)) {
      hand_over();
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    hand_over();
    push(HttpServerFailure{"accepting connections failed: " +
                           error_code(error, boost::system::system_category()).message()});
    return;
  }
  hand_over();
  // Back through the io loop, so the open connections are served between batches.
  net::post(io, [this] { accept(); });
}
// An owner the kernel does not name counts as another user.
Owner HttpServer::Core::owner_of(int fd, const sockaddr_storage& peer) {
  std::optional<uid_t> uid;
  if (limits.peer_owner) {
    uid = limits.peer_owner(fd);
  } else if (owners && local) {
    // The peer's own end is our remote one.
    uid = owners->owner_of(peer, *local);
  } else if (owners) {
    uid = owners->peer_owner(fd);
  }
  return uid && *uid == own_uid ? Owner::Own : Owner::Other;
}

bool HttpServer::Core::room_needed(Owner owner) const {
  const std::size_t total = own.open + others.open;
  if (owner == Owner::Other && others.open >= limits.max_other_connections) return true;
  return total >= limits.max_connections;
}

std::shared_ptr<Connection> HttpServer::Core::take_place_for(Owner owner) {
  auto first_of = [](std::list<Connection*>& line) -> std::shared_ptr<Connection> {
    for (Connection* connection : line) {
      // One whose last owner let go is on its way out, and leaves its place itself.
      if (auto held = connection->weak_from_this().lock()) {
        held->leave_table();
        return held;
      }
    }
    return nullptr;
  };
  if (auto held = first_of(others.unshielded)) return held;
  if (auto held = first_of(others.waiting)) return held;
  if (owner == Owner::Other) return nullptr;
  if (auto held = first_of(own.unshielded)) return held;
  return first_of(own.waiting);
}

void HttpServer::Core::seat(int fd, Owner owner) {
  error_code ec;
  tcp::socket socket(owner == Owner::Own ? io : others_io);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(std::move(socket), *this, owner);
  std::shared_ptr<Connection> made_room;
  bool admitted = false;
  {
    std::lock_guard lock(table_mutex);
    if (room_needed(owner)) made_room = take_place_for(owner);
    if (!room_needed(owner)) {
      connection->enter_table();
      admitted = true;
    }
  }
  // Each connection is closed, and let go of, on its own thread.
  if (made_room) {
    if (made_room->owner() == owner) {
      made_room->shut();
    } else {
      on_others_thread([made_room = std::move(made_room)] { made_room->shut(); });
    }
  }
  // Not admitted: no connection may go for it, and it closes here.
  if (admitted) connection->start();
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
  core->protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  core->acceptor.assign(core->protocol, listener_fd, ec);
  if (ec) {
    ::close(listener_fd);
    return nullptr;
  }
  auto endpoint = core->acceptor.local_endpoint(ec);
  if (ec) return nullptr;
  core->acceptor.native_non_blocking(true, ec);
  if (ec) return nullptr;
  core->own_uid = core->limits.own_uid.value_or(::geteuid());
  if (!core->limits.peer_owner) {
    core->owners = SocketOwners::open();
    // The kernel should name the listener's own owner: without its socket diagnostics no
    // connection's owner is known, and each counts as another user's.
    sockaddr_storage nowhere{};
    nowhere.ss_family = address.ss_family;
    if (!core->owners || core->owners->owner_of(address, nowhere) != core->own_uid) {
      std::fprintf(stderr,
                   "HTTP server on port %u: the kernel names no owner of its connections (no "
                   "socket diagnostics), so every connection is served as another user's\n",
                   static_cast<unsigned>(endpoint.port()));
      std::fflush(stderr);
    }
    // Every connection's own end is then the listener's address, with no need to ask.
    if (!endpoint.address().is_unspecified()) core->local = address;
  }
  core->accept();
  auto serve = [](net::io_context* io) {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception&) {
        // A handler that threw loses its connection; the others go on.
      }
    }
  };
  try {
    core->thread = std::thread(serve, &core->io);
    core->others_thread = std::thread([serve, io = &core->others_io] {
      // On a busy machine other users' connections wait, not the own user's.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      serve(io);
    });
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start the HTTP server's threads: ") + e.what());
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
  core_->others_work.reset();
  core_->io.stop();
  core_->others_io.stop();
  if (core_->thread.joinable()) core_->thread.join();
  if (core_->others_thread.joinable()) core_->others_thread.join();
  // Requests queued meanwhile go while the io contexts, which their answers are posted to, are
  // still there.
  {
    std::lock_guard lock(core_->mutex);
    left.swap(core_->queue);
  }
  left.clear();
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
