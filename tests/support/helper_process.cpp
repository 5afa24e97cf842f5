/*
 * Runs a Python script from the test support directory as a child process whose standard input and
 * output are pipes held by this object. The constructor spawns the child and waits up to a minute
 * for its first line, which must be a JSON object. next_line and send_line then exchange
 * newline-ended lines. The destructor closes the child's input, waits for it to exit, and kills it
 * after ten seconds.
 */
#include "support/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

#ifndef OV_TEST_SUPPORT_DIR
#error "OV_TEST_SUPPORT_DIR names tests/support"
#endif
#ifndef OV_PYTHON
#define OV_PYTHON "python3"
#endif

namespace ov::testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(60);

}  // namespace

HelperProcess::HelperProcess(const std::string& script, std::vector<std::string> args) {
  int in_pipe[2], out_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the two ends duplicated onto its
  // standard input and output.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> argv_text{OV_PYTHON, std::string(OV_TEST_SUPPORT_DIR) + "/" + script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so the child sees end of input once to_child_ closes, and
  // reads here end once the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  // After a failed spawn the parent's pipe ends stay open until the destructor closes them; pid_
  // of -1 keeps the destructor from waiting.
  if (spawned != 0) {
    pid_ = -1;
    failure_ = "could not start " + script;
    return;
  }
  auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(kStartDeadline));
  if (!line) {
    failure_ = script + " printed nothing";
    return;
  }
  // Parsing does not throw; text that is not a JSON object leaves ready() false and puts the line
  // into failure_.
  first_ = nlohmann::json::parse(*line, nullptr, false);
  if (!first_.is_object()) failure_ = script + " printed: " + *line;
}

HelperProcess::~HelperProcess() {
  if (to_child_ >= 0) close(to_child_);
  if (pid_ > 0) {
    // It ends by itself once its input closes; a helper that does not is killed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (from_child_ >= 0) close(from_child_);
}

std::optional<std::string> HelperProcess::next_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned first, so one read that brought several lines serves
    // several calls, and a partial line waits in pending_.
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
    pollfd fd{from_child_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    // A poll interrupted by a signal is retried with whatever time is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(from_child_, buffer, sizeof buffer);
    // End of file or a read error ends the wait, as the deadline does.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool HelperProcess::send_line(const std::string& line) {
  if (to_child_ < 0) return false;
  std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // Partial writes go on from where they stopped until the whole line is out, retrying after
    // signals.
    ssize_t n = write(to_child_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

HelperProcess start_secret_service() { return HelperProcess("secret_service.py"); }

HelperProcess start_https_site(const std::string& names) {
  return HelperProcess("https_site.py", {"--names", names});
}

HelperProcess start_connect_proxy(std::vector<std::string> routes) {
  std::vector<std::string> args;
  for (auto& route : routes) {
    args.push_back("--route");
    args.push_back(route);
  }
  return HelperProcess("connect_proxy.py", args);
}

}  // namespace ov::testing
