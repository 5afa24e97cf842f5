#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/fatal.h"

namespace ov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSocketName[] = "instance.sock";
constexpr char kLockName[] = "instance.lock";
// How long either side gives the other to finish one message.
constexpr auto kPeerTimeout = std::chrono::seconds(2);
constexpr int kBacklog = 16;

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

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

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline,
               int stop_fd) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline, int stop_fd) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline, stop_fd)) return false;
    } else {
      return false;  // end of stream or an error
    }
  }
  return true;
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

// Whether the running instance took the message does not change what the caller does.
void hand_over(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  std::string frame = encode_message(args, cwd);
  if (frame.size() - 4 > SingleInstance::kMaxMessageBytes) return;
  auto deadline = Clock::now() + kPeerTimeout;
  if (!write_all(fd, frame.data(), frame.size(), deadline, -1)) return;
  char ack = 0;
  read_exact(fd, &ack, 1, deadline, -1);
}

enum class Reach { connected, nobody, busy, failed };

Reach connect_to(const sockaddr_un& addr, Fd& out, std::string& error) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = "cannot create a socket: " + os_error(errno);
    return Reach::failed;
  }
  // Bounds a connect that waits on a full backlog.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kPeerTimeout).count(), 0};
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

SingleInstance::SingleInstance(MessageHandler on_message, std::string socket_path, int lock_fd,
                               int listen_fd, int wake_read, int wake_write, dev_t dev, ino_t ino)
    : on_message_(std::move(on_message)),
      socket_path_(std::move(socket_path)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      dev_(dev),
      ino_(ino) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(
    const std::string& app_id,
    std::function<void(std::vector<std::string> args, std::string cwd)> on_message,
    const std::vector<std::string>& my_args, const std::string& my_cwd) {
  if (!is_safe_app_id(app_id)) return fail("unusable application identifier '" + app_id + "'");
  auto dir = guard_folder(app_id);
  if (!dir) return Error{dir.error()};

  std::string socket_path = *dir + "/" + kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    return fail("the socket path " + socket_path + " is too long");
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

  // The listener holds this lock for its whole life, so only the holder may clear a stale
  // socket: two first starts can never both listen.
  std::string lock_path = *dir + "/" + kLockName;
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("cannot open " + lock_path + ": " + os_error(errno));

  auto deadline = Clock::now() + kPeerTimeout;
  for (;;) {
    Fd conn;
    std::string error;
    switch (connect_to(addr, conn, error)) {
      case Reach::connected:
        if (!peer_is_me(conn.get())) return fail(socket_path + " is held by another user");
        hand_over(conn.get(), my_args, my_cwd);
        return std::unique_ptr<SingleInstance>();
      case Reach::busy:
        // Someone listens but its queue is full: it runs, it just did not take the message.
        return std::unique_ptr<SingleInstance>();
      case Reach::failed:
        return fail(error);
      case Reach::nobody:
        break;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = listen_here(on_message, socket_path, lock.get());
      if (guard && *guard) lock.release();  // the guard owns it now
      if (!guard || *guard) return guard;
      ::flock(lock.get(), LOCK_UN);
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail("cannot lock " + lock_path + ": " + os_error(errno));
    }
    // Another start is between taking the lock and listening; it will answer shortly.
    if (Clock::now() >= deadline) {
      return fail("another start holds " + lock_path + " but does not listen");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::listen_here(MessageHandler& on_message,
                                                                    const std::string& socket_path,
                                                                    int lock_fd) {
  // Holding the lock, whatever socket is there belongs to an instance that has gone.
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return fail("cannot remove the stale socket " + socket_path + ": " + os_error(errno));
  }
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
  std::unique_ptr<SingleInstance> guard(new SingleInstance(std::move(on_message), socket_path,
                                                           lock_fd, sock.release(), wake[0],
                                                           wake[1], st.st_dev, st.st_ino));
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
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
  // Only our own socket: never one a later instance may have put there.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(socket_path_.c_str());
  }
  ::close(lock_fd_);  // last, so the socket is gone before another start may take over
}

void SingleInstance::run() {
  pthread_setname_np(pthread_self(), "ov-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLNVAL) != 0) return;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: pause instead of spinning on the ready listener.
        pollfd wake{wake_read_, POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) return;
      }
      continue;
    }
    serve(conn.release());
  }
}

void SingleInstance::serve(int conn_fd) {
  Fd conn(conn_fd);
  if (!peer_is_me(conn.get())) return;
  auto deadline = Clock::now() + kPeerTimeout;
  unsigned char header[4];
  if (!read_exact(conn.get(), reinterpret_cast<char*>(header), 4, deadline, wake_read_)) return;
  std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                     (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size == 0 || size > kMaxMessageBytes) return;
  std::string body(size, '\0');
  if (!read_exact(conn.get(), body.data(), size, deadline, wake_read_)) return;

  auto message = nlohmann::json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  auto args_it = message.find("args");
  auto cwd_it = message.find("cwd");
  if (args_it == message.end() || !args_it->is_array() || cwd_it == message.end() ||
      !cwd_it->is_string()) {
    return;
  }
  std::vector<std::string> args;
  args.reserve(args_it->size());
  for (auto& arg : *args_it) {
    if (!arg.is_string()) return;
    args.push_back(arg.get<std::string>());
  }
  std::string cwd = cwd_it->get<std::string>();

  write_all(conn.get(), &kAck, 1, deadline, wake_read_);
  conn.reset();  // before the callback, so the sender is not held up
  on_message_(std::move(args), std::move(cwd));
}

}  // namespace ov
