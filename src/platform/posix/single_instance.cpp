#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/fatal.h"
#include "platform/json_value.h"
#include "platform/posix/unique_fd.h"

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSocketName[] = "instance.sock";
constexpr char kLockName[] = "instance.lock";
// How long a start gives another start that holds the lock but does not listen yet.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr int kBacklog = 64;

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The id becomes a path component, so only plain name characters pass.
bool is_safe_app_id(const std::string& id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> guard_folder(const std::string& app_id) {
  // A relative XDG_RUNTIME_DIR is invalid by the base-directory rules and is ignored.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && runtime[0] == '/'
                        ? std::string(runtime) + "/" + app_id
                        : "/tmp/" + app_id + "-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken bits we need.
    if (::chmod(dir.c_str(), 0700) != 0) {
      return fail("cannot set the mode of " + dir + ": " + os_error(errno));
    }
  } else if (errno != EEXIST) {
    return fail("cannot create the single-instance folder " + dir + ": " + os_error(errno));
  }
  // lstat: a symbolic link in its place could point anywhere.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail("cannot inspect " + dir + ": " + os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0) return fail(dir + " is open to other users");
  return dir;
}

bool peer_is_me(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits for fd to be ready; false at the deadline, on an error, or once stop_fd is readable.
bool wait_ready(int fd, short events, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) continue;
    if (stop_fd >= 0 && fds[1].revents != 0) return false;
    return true;
  }
}

// Runs a non-blocking send or recv, step(offset, count), until size bytes have moved, waiting for
// `events` whenever the socket would block. False on an error, the end of the stream, the
// deadline or a stop.
template <typename Step>
bool transfer_all(int fd, short events, std::size_t size, Clock::time_point deadline, int stop_fd,
                  Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = step(done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, events, deadline, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline,
               int stop_fd) {
  return transfer_all(fd, POLLOUT, size, deadline, stop_fd, [&](std::size_t at, std::size_t count) {
    return ::send(fd, data + at, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline, int stop_fd) {
  return transfer_all(fd, POLLIN, size, deadline, stop_fd, [&](std::size_t at, std::size_t count) {
    return ::recv(fd, data + at, count, MSG_DONTWAIT);
  });
}

// Arguments are text on the far side; bytes that are not UTF-8 become U+FFFD.
std::string encode_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto size = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(size >> 24);
  frame[1] = static_cast<char>(size >> 16);
  frame[2] = static_cast<char>(size >> 8);
  frame[3] = static_cast<char>(size);
  return frame + body;
}

// Nothing when the running instance took the message, else why it did not.
std::optional<std::string> hand_over(int fd, const std::vector<std::string>& args,
                                     const std::string& cwd, std::chrono::milliseconds timeout) {
  std::string frame = encode_message(args, cwd);
  if (frame.size() - 4 > SingleInstance::kMaxMessageBytes) {
    return "the arguments are longer than the running instance takes";
  }
  auto deadline = Clock::now() + timeout;
  const std::string waited =
      " within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s";
  if (!write_all(fd, frame.data(), frame.size(), deadline, -1)) {
    return "the running instance did not take the message" + waited;
  }
  char ack = 0;
  if (!read_exact(fd, &ack, 1, deadline, -1) || ack != SingleInstance::kAck) {
    return "the running instance did not confirm the message" + waited;
  }
  return std::nullopt;
}

enum class Reach { connected, nobody, busy, failed };

Reach connect_to(const sockaddr_un& addr, std::chrono::milliseconds timeout, UniqueFd& out,
                 std::string& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = "cannot create a socket: " + os_error(errno);
    return Reach::failed;
  }
  // Bounds a connect that waits on a full backlog.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    out.reset(fd.release());
    return Reach::connected;
  }
  if (errno == ECONNREFUSED || errno == ENOENT) return Reach::nobody;
  if (errno == EAGAIN || errno == ETIMEDOUT) return Reach::busy;
  error = std::string("cannot connect to ") + addr.sun_path + ": " + os_error(errno);
  return Reach::failed;
}

}  // namespace

SingleInstance::SingleInstance(MessageHandler on_message, Limits limits, std::string socket_path,
                               UniqueFd lock_fd, UniqueFd listen_fd, UniqueFd wake_read,
                               UniqueFd wake_write, dev_t dev, ino_t ino)
    : on_message_(std::move(on_message)),
      limits_(limits),
      socket_path_(std::move(socket_path)),
      lock_fd_(std::move(lock_fd)),
      listen_fd_(std::move(listen_fd)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      dev_(dev),
      ino_(ino) {}

InstanceClaim SingleInstance::claim(const std::string& app_id, MessageHandler on_message,
                                    const std::vector<std::string>& my_args,
                                    const std::string& my_cwd, Limits limits) {
  auto unguarded = [](std::string why) {
    return InstanceClaim{InstanceClaim::Kind::unguarded, nullptr, std::move(why)};
  };
  if (!is_safe_app_id(app_id)) return unguarded("unusable application identifier '" + app_id + "'");
  auto dir = guard_folder(app_id);
  if (!dir) return unguarded(dir.error());

  std::string socket_path = *dir + "/" + kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    return unguarded("the socket path " + socket_path + " is too long");
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

  // The listener holds this lock for its whole life, so only the holder may clear a stale
  // socket: two first starts can never both listen.
  std::string lock_path = *dir + "/" + kLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return unguarded("cannot open " + lock_path + ": " + os_error(errno));

  auto deadline = Clock::now() + kLockWait;
  for (;;) {
    UniqueFd conn;
    std::string error;
    switch (connect_to(addr, limits.hand_over_timeout, conn, error)) {
      case Reach::connected: {
        if (!peer_is_me(conn.get())) return unguarded(socket_path + " is held by another user");
        auto refused = hand_over(conn.get(), my_args, my_cwd, limits.hand_over_timeout);
        if (refused) return InstanceClaim{InstanceClaim::Kind::not_taken, nullptr, *refused};
        return InstanceClaim{InstanceClaim::Kind::handed_over, nullptr, {}};
      }
      case Reach::busy:
        // Someone listens but its queue stayed full: it runs, it just did not take the message.
        return InstanceClaim{InstanceClaim::Kind::not_taken, nullptr,
                             "the running instance did not accept the connection"};
      case Reach::failed:
        return unguarded(error);
      case Reach::nobody:
        break;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = listen_here(on_message, limits, socket_path, lock);
      if (!guard) return unguarded(guard.error());
      if (*guard) return InstanceClaim{InstanceClaim::Kind::first, std::move(*guard), {}};
      ::flock(lock.get(), LOCK_UN);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      return unguarded("cannot lock " + lock_path + ": " + os_error(errno));
    }
    // Another start is between taking the lock and listening; it will answer shortly.
    if (Clock::now() >= deadline) {
      return unguarded("another start holds " + lock_path + " but does not listen");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::listen_here(MessageHandler& on_message,
                                                                    const Limits& limits,
                                                                    const std::string& socket_path,
                                                                    UniqueFd& lock_fd) {
  // Holding the lock, whatever socket is there belongs to an instance that has gone.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove the stale socket " + socket_path + ": " + os_error(errno));
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return fail("cannot create a socket: " + os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRINUSE) return std::unique_ptr<SingleInstance>();
    return fail("cannot bind " + socket_path + ": " + os_error(errno));
  }
  ::chmod(socket_path.c_str(), 0600);  // the folder already keeps others out
  struct stat st {};
  if (::listen(sock.get(), kBacklog) != 0 || ::lstat(socket_path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return fail("cannot listen on " + socket_path + ": " + os_error(err));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::unlink(socket_path.c_str());
    return fail("cannot create a pipe: " + os_error(err));
  }
  std::unique_ptr<SingleInstance> guard(new SingleInstance(
      std::move(on_message), limits, socket_path, std::move(lock_fd), std::move(sock),
      UniqueFd(wake[0]), UniqueFd(wake[1]), st.st_dev, st.st_ino));
  try {
    guard->thread_ = std::thread([self = guard.get()] { self->run(); });
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start the single-instance listener: ") + e.what());
  }
  return guard;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  // Only our own socket: never one a later instance may have put there.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(socket_path_.c_str());
  }
  lock_fd_.reset();  // last, so the socket is gone before another start may take over
}

struct SingleInstance::Connection {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string data;  // the length and as much of the body as has come
};

void SingleInstance::run() {
  pthread_setname_np(pthread_self(), "ov-instance");
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  for (;;) {
    const bool room = connections.size() < limits_.max_connections;
    fds.assign({{wake_read_.get(), POLLIN, 0}, {room ? listen_fd_.get() : -1, POLLIN, 0}});
    auto next_deadline = Clock::time_point::max();
    for (const auto& connection : connections) {
      fds.push_back({connection->fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, connection->deadline);
    }
    int timeout = -1;
    if (!connections.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLNVAL) != 0) return;

    // Every connection that has something (or is past its deadline) is served in turn; one
    // that waits on its peer costs the others nothing.
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> still_open;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      bool done = fds[i + 2].revents != 0 ? serve(*connections[i]) : false;
      if (!done && now >= connections[i]->deadline) done = true;  // dropped unheard
      if (!done) still_open.push_back(std::move(connections[i]));
    }
    connections = std::move(still_open);

    if ((fds[1].revents & POLLIN) == 0) continue;
    while (connections.size() < limits_.max_connections) {
      UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of resources: pause instead of spinning on the ready listener.
          pollfd wake{wake_read_.get(), POLLIN, 0};
          if (::poll(&wake, 1, 100) > 0) return;
        }
        break;  // EAGAIN: the queue is empty
      }
      if (!peer_is_me(conn.get())) continue;
      auto connection = std::make_unique<Connection>();
      connection->fd.reset(conn.release());
      connection->deadline = Clock::now() + limits_.peer_timeout;
      connections.push_back(std::move(connection));
    }
  }
}

bool SingleInstance::serve(Connection& connection) {
  // Reads only up to the end of the message; what a peer sends beyond it is never looked at.
  for (;;) {
    std::size_t want = 4;
    if (connection.data.size() >= 4) {
      const auto* header = reinterpret_cast<const unsigned char*>(connection.data.data());
      std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                         (std::size_t{header[2]} << 8) | std::size_t{header[3]};
      if (size == 0 || size > kMaxMessageBytes) return true;
      want = 4 + size;
    }
    if (connection.data.size() == want && want > 4) break;
    char chunk[64 * 1024];
    std::size_t room = std::min(sizeof chunk, want - connection.data.size());
    ssize_t got = ::recv(connection.fd.get(), chunk, room, MSG_DONTWAIT);
    if (got > 0) {
      connection.data.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // more later
    return true;  // the peer ended before the whole message, or an error
  }

  auto message = parse_json_strict(std::string_view(connection.data).substr(4));
  if (!message || !message->is_object()) return true;
  const JsonValue* args_value = message->find("args");
  const JsonValue* cwd_value = message->find("cwd");
  if (!args_value || !args_value->is_array() || !cwd_value || !cwd_value->is_string()) return true;
  std::vector<std::string> args;
  args.reserve(args_value->items().size());
  for (const auto& arg : args_value->items()) {
    if (!arg.is_string()) return true;
    args.push_back(arg.as_string());
  }
  std::string cwd = cwd_value->as_string();

  // Taken only once the sender has its answer: a start that has given up and gone reports
  // that its files reached nobody, so they must not open after all.
  ssize_t sent;
  do {
    sent = ::send(connection.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  connection.fd.reset();  // before the callback, so the sender is not held up
  if (sent != 1) return true;
  on_message_(std::move(args), std::move(cwd));
  return true;
}

}  // namespace ov
