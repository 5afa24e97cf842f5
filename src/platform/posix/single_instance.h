// Single-instance guard. The first start of the program listens on a Unix stream socket in a
// private per-user folder ($XDG_RUNTIME_DIR/<app id>/, else /tmp/<app id>-<uid>/); a later start
// hands it its argument list and working folder there and ends.
//
// Wire form, one message per connection: a 4-byte big-endian length, then that many bytes of
// JSON {"args":[...],"cwd":"..."}. The listener answers a message it took with one byte 0x06
// and closes; anything else is closed without an answer. It serves its connections side by
// side, each with a deadline of its own, so a client that sends nothing or sends slowly holds up
// nobody else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace ov {

class SingleInstance;

// What a start found when it claimed the single-instance guard.
struct InstanceClaim {
  enum class Kind {
    first,        // this is the first instance: `guard` listens for later starts
    handed_over,  // another instance runs and took this start's arguments: end with code 0
    not_taken,    // another instance runs but did not take them: `error` says why; end with an
                  // error, since the arguments reached nobody
    unguarded,    // no guard is possible here (no safe folder, no socket): `error` says why;
                  // the start goes on without one
  };
  Kind kind = Kind::unguarded;
  std::unique_ptr<SingleInstance> guard;
  std::string error;
};

class SingleInstance {
 public:
  using MessageHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Largest message body the listener reads.
  static constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
  static constexpr char kAck = '\x06';

  struct Limits {
    // How long the listener gives one connection to deliver its message.
    std::chrono::milliseconds peer_timeout = std::chrono::seconds(2);
    // How long a later start waits for the running instance to take its message: longer than
    // the listener's own deadline, so a start queued behind stalled clients still gets through.
    std::chrono::milliseconds hand_over_timeout = std::chrono::seconds(5);
    // Connections served at once; more wait in the listen queue until one ends.
    std::size_t max_connections = 64;
  };

  // Claims the guard for app_id, or hands my_args and my_cwd to the instance that holds it.
  // A first instance's on_message runs on the guard's own thread for each later start and must
  // not throw.
  static InstanceClaim claim(const std::string& app_id, MessageHandler on_message,
                             const std::vector<std::string>& my_args, const std::string& my_cwd,
                             Limits limits);
  static InstanceClaim claim(const std::string& app_id, MessageHandler on_message,
                             const std::vector<std::string>& my_args, const std::string& my_cwd) {
    return claim(app_id, std::move(on_message), my_args, my_cwd, Limits{});
  }

  // Stops the listener thread and removes the socket. Must not run inside on_message.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Connection;

  SingleInstance(MessageHandler on_message, Limits limits, std::string socket_path,
                 UniqueFd lock_fd, UniqueFd listen_fd, UniqueFd wake_read, UniqueFd wake_write,
                 dev_t dev, ino_t ino);
  // Binds and listens while holding the lock; the guard takes lock_fd over. nullptr: another
  // start bound first, and lock_fd stays the caller's.
  static Result<std::unique_ptr<SingleInstance>> listen_here(MessageHandler& on_message,
                                                             const Limits& limits,
                                                             const std::string& socket_path,
                                                             UniqueFd& lock_fd);
  void run();
  // Takes what has arrived on the connection; true once it is done with (answered or dropped).
  bool serve(Connection& connection);

  MessageHandler on_message_;
  Limits limits_;
  std::string socket_path_;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  dev_t dev_;
  ino_t ino_;
  std::thread thread_;
};

}  // namespace ov
