// A test helper program (the stand-in website, the CONNECT proxy) run for one test: it prints
// a JSON line about itself, keeps printing lines, and ends when its standard input closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ov::testing {

class HelperProcess {
 public:
  // Runs the Python script of tests/support with these arguments and waits (with a deadline)
  // for its first line; `ready()` is false when it did not come.
  HelperProcess(const std::string& script, std::vector<std::string> args = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool ready() const { return first_.is_object(); }
  const nlohmann::json& info() const { return first_; }
  // The next line the helper printed, waiting at most `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  const std::string& failure() const { return failure_; }
  // Writes one line to the helper's standard input.
  bool send_line(const std::string& line);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  nlohmann::json first_;
  std::string failure_;
};

// The stand-in website: info() has "port", "ca_file" and "ca_dir".
HelperProcess start_https_site(const std::string& names = "localhost,127.0.0.1");
// The CONNECT proxy: info() has "port"; each tunnel is a line {"connect": "<host:port>"}.
HelperProcess start_connect_proxy(std::vector<std::string> routes = {});
// A private D-Bus session with an unlocked gnome-keyring: info() has "address"; the line
// "lock" locks the keyring and is answered {"locked": true}; "pause" stops the daemon
// (SIGSTOP) and "resume" lets it go on, each answered with a line.
HelperProcess start_secret_service();

}  // namespace ov::testing
