// Single-instance guard. The first start of the program listens on a Unix stream socket in a
// private per-user folder ($XDG_RUNTIME_DIR/<app id>/, else /tmp/<app id>-<uid>/); a later start
// hands it its argument list and working folder there and ends.
//
// Wire form, one message per connection: a 4-byte big-endian length, then that many bytes of
// JSON {"args":[...],"cwd":"..."}. The listener answers a message it took with one byte 0x06
// and closes; anything else is closed without an answer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace ov {

class SingleInstance {
 public:
  using MessageHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Largest message body the listener reads.
  static constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
  static constexpr char kAck = '\x06';

  // A guard: this is the first instance; on_message runs on the guard's own thread for each
  // later start and must not throw. nullptr: another instance runs and was handed my_args and
  // my_cwd (or did not take them within about 2 s); the caller ends with exit code 0. An error:
  // no guard is possible here (no safe folder, no socket); the caller goes on without one.
  static Result<std::unique_ptr<SingleInstance>> claim(
      const std::string& app_id,
      std::function<void(std::vector<std::string> args, std::string cwd)> on_message,
      const std::vector<std::string>& my_args, const std::string& my_cwd);

  // Stops the listener thread and removes the socket. Must not run inside on_message.
  ~SingleInstance();

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& socket_path() const { return socket_path_; }

 private:
  SingleInstance(MessageHandler on_message, std::string socket_path, int lock_fd, int listen_fd,
                 int wake_read, int wake_write, dev_t dev, ino_t ino);
  // Binds and listens while holding the lock; the guard owns lock_fd. nullptr: another start
  // bound first, lock_fd stays the caller's.
  static Result<std::unique_ptr<SingleInstance>> listen_here(MessageHandler& on_message,
                                                             const std::string& socket_path,
                                                             int lock_fd);
  void run();
  // Takes one message from conn and closes it.
  void serve(int conn);

  MessageHandler on_message_;
  std::string socket_path_;
  int lock_fd_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  dev_t dev_;
  ino_t ino_;
  std::thread thread_;
};

}  // namespace ov
