#include "platform/posix/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/random.h"

extern char** environ;

namespace ov {
namespace {

constexpr const char* kFileName = "installer";

std::string errno_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

std::vector<std::string> candidate_bases() {
  std::vector<std::string> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') continue;
    std::string base = value;
    // A trailing slash would make the kernel follow a link in the last component.
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    bases.push_back(std::move(base));
  }
  bases.emplace_back("/tmp");
  return bases;
}

// The base folder, held open, when nobody else can rename or replace what the shell puts in
// it: its own folder that only it can write, or a sticky folder of root's, where nobody can
// rename or remove another's entries.
Result<UniqueFd> open_safe_base(const std::string& base) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    if (error == ELOOP) return fail(base + " is a link, not a folder of its own");
    return fail(errno_text("cannot use " + base, error));
  }
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return fail(errno_text("cannot use " + base, errno));
  const bool own_and_closed =
      info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const bool sticky_of_root = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (!S_ISDIR(info.st_mode) || !(own_and_closed || sticky_of_root)) {
    return fail(base + " is not a safe folder for the installer: someone else can change it");
  }
  return dir;
}

std::string random_folder_name() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = "orvane-update-";
  for (std::uint8_t byte : random_bytes(10)) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The private folder and the installer in it, each held open; removed again unless kept.
class PrivateInstaller {
 public:
  PrivateInstaller(int base, std::string base_path)
      : base_(base), base_path_(std::move(base_path)) {}
  ~PrivateInstaller() {
    if (kept_) return;
    if (folder_) ::unlinkat(folder_.get(), kFileName, 0);
    if (!folder_name_.empty()) ::unlinkat(base_, folder_name_.c_str(), AT_REMOVEDIR);
  }
  PrivateInstaller(const PrivateInstaller&) = delete;
  PrivateInstaller& operator=(const PrivateInstaller&) = delete;

  // Writes the bytes; afterwards `program()` is a descriptor of the file, open for reading
  // only (a file open for writing cannot be run).
  Status write(std::span<const std::uint8_t> bytes) {
    if (auto made = make_folder(); !made) return made;
    UniqueFd out(::openat(folder_.get(), kFileName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return fail(errno_text("cannot write the installer", errno));
    int error = 0;
    // The mode whatever the umask says.
    if (::fchmod(out.get(), 0700) != 0 || !write_all(out.get(), bytes, error)) {
      if (error == 0) error = errno;
      return fail(errno_text("cannot write the installer", error));
    }
    // The same file again, read-only: through the descriptor, not its name.
    const std::string self = "/proc/self/fd/" + std::to_string(out.get());
    program_.reset(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!program_) return fail(errno_text("cannot reopen the installer", errno));
    if (::close(out.release()) != 0) return fail(errno_text("cannot write the installer", errno));
    return ok_status();
  }

  int program() const { return program_.get(); }
  std::filesystem::path path() const {
    return std::filesystem::path(base_path_) / folder_name_ / kFileName;
  }
  void keep() { kept_ = true; }

 private:
  Status make_folder() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_folder_name();
      if (::mkdirat(base_, name.c_str(), 0700) == 0) {
        folder_name_ = std::move(name);
        break;
      }
      if (errno != EEXIST) return fail(errno_text("cannot make a private folder", errno));
    }
    if (folder_name_.empty()) return fail("cannot make a private folder: every name was taken");
    folder_.reset(
        ::openat(base_, folder_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_) return fail(errno_text("cannot open the private folder", errno));
    struct stat info {};
    if (::fstat(folder_.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      return fail("the private folder is not private");
    }
    return ok_status();
  }

  const int base_;
  const std::string base_path_;
  std::string folder_name_;
  UniqueFd folder_;
  UniqueFd program_;
  bool kept_ = false;
};

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct Launch {
  int program;
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  unsigned descriptor_limit;  // RLIMIT_NOFILE, for kernels without close_range
};

unsigned descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 1u << 20) {
    return 1u << 20;
  }
  return static_cast<unsigned>(limit.rlim_cur);
}

// Marks descriptors first..last close-on-exec (async-signal-safe).
void close_at_exec(unsigned first, unsigned last, unsigned limit) {
  if (first > last) return;
  if (::close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel before 5.11: one at a time, up to the limit.
  for (unsigned fd = first; fd <= last && fd < limit; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// The installer inherits its standard streams and its own file, nothing else: libraries of the
// shell open descriptors without close-on-exec (the web engine's random devices and memory
// monitor), and the shell may have been started with some open.
void keep_only_at_exec(int program, unsigned limit) {
  const auto kept = static_cast<unsigned>(program);
  if (kept > 3) close_at_exec(3, kept - 1, limit);
  close_at_exec(kept + 1, ~0u, limit);
}

[[noreturn]] void run_child(const Launch& launch, int report) {
  // Descriptors 0 to 2 are about to be replaced; keep the two that matter above them. The
  // program's stays open across the exec: a script's interpreter opens it as /dev/fd/N.
  const int program = ::fcntl(launch.program, F_DUPFD, 3);
  const int reporter = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  int error = program < 0 || reporter < 0 ? errno : 0;
  if (error == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) error = errno;
  }
  if (error == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) error = errno;
    if (input > STDIN_FILENO) ::close(input);
  }
  if (error == 0) {
    keep_only_at_exec(program, launch.descriptor_limit);
    ::execveat(program, "", launch.argv.data(), environ, AT_EMPTY_PATH);
    error = errno;
  }
  const int target = reporter >= 0 ? reporter : report;
  while (::write(target, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the program from its descriptor; 0, or the errno of the failed start.
int start_child(const Launch& launch, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (pid == 0) run_child(launch, report[1]);
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n <= 0) return 0;  // the exec closed the pipe: the installer runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return error;
}

// ETXTBSY: a child that another thread forked still held a copy of the writing descriptor;
// that passes once the child has exec'd.
int start(const Launch& launch, pid_t& pid) {
  int error = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    error = start_child(launch, pid);
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return error;
}

}  // namespace

Result<StartedInstaller> launch_installer(std::span<const std::uint8_t> bytes,
                                          const std::vector<std::string>& args,
                                          const InstallerWritten& written) {
  std::optional<std::string> last_error;
  for (const auto& base_path : candidate_bases()) {
    auto base = open_safe_base(base_path);
    if (!base) {
      last_error = base.error();
      continue;
    }
    PrivateInstaller installer(base->get(), base_path);
    if (auto wrote = installer.write(bytes); !wrote) {
      last_error = wrote.error();
      continue;
    }
    const std::filesystem::path file = installer.path();
    if (written) written(file);

    Launch launch{installer.program(), {file.string()}, {}, descriptor_limit()};
    launch.argv_text.insert(launch.argv_text.end(), args.begin(), args.end());
    for (auto& arg : launch.argv_text) launch.argv.push_back(arg.data());
    launch.argv.push_back(nullptr);
    StartedInstaller started;
    const int error = start(launch, started.pid);
    if (error == 0) {
      installer.keep();
      started.file = file;
      return started;
    }
    last_error = errno_text("cannot start the installer", error);
    // A folder mounted without the right to run programs: try the next one.
    if (error != EACCES && error != EPERM) break;
  }
  return fail(last_error.value_or("no folder for the installer"));
}

}  // namespace ov
