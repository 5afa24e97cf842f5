#include "platform/posix/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace ov {
namespace {

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ")";
}

std::vector<std::filesystem::path> candidate_bases() {
  std::vector<std::filesystem::path> bases;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') bases.emplace_back(value);
  }
  bases.emplace_back("/tmp");
  return bases;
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

void remove_private_file(const std::filesystem::path& file) {
  ::unlink(file.c_str());
  ::rmdir(file.parent_path().c_str());
}

// A new folder of mode 0700 holding the installer file of mode 0700.
Result<std::filesystem::path> write_private_file(const std::filesystem::path& base,
                                                 std::span<const std::uint8_t> bytes) {
  std::string folder = (base / "orvane-update-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return fail(errno_text("cannot make a private folder", errno));
  const std::filesystem::path file = std::filesystem::path(folder) / "installer";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    int error = errno;
    ::rmdir(folder.c_str());
    return fail(errno_text("cannot write the installer", error));
  }
  int error = 0;
  bool written = false;
  if (::fchmod(fd, 0700) != 0) {  // the mode whatever the umask says
    error = errno;
  } else {
    written = write_all(fd, bytes, error);
  }
  if (::close(fd) != 0 && written) {
    error = errno;
    written = false;
  }
  if (!written) {
    remove_private_file(file);
    return fail(errno_text("cannot write the installer", error));
  }
  return file;
}

// posix_spawn reports the exec's own failure. ETXTBSY means another thread's child still held
// the new file open for writing while it started; that passes once that child has exec'd.
int spawn(const std::filesystem::path& file, const std::vector<std::string>& args, pid_t& pid) {
  std::vector<std::string> argv_text{file.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  int error = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    error = ::posix_spawn(&pid, file.c_str(), &actions, &attributes, argv.data(), environ);
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

Result<StartedInstaller> launch_installer(std::span<const std::uint8_t> bytes,
                                          const std::vector<std::string>& args) {
  std::optional<std::string> last_error;
  for (const auto& base : candidate_bases()) {
    auto file = write_private_file(base, bytes);
    if (!file) {
      last_error = file.error();
      continue;
    }
    StartedInstaller started;
    int error = spawn(*file, args, started.pid);
    if (error == 0) {
      started.file = *file;
      return started;
    }
    remove_private_file(*file);
    last_error = errno_text("cannot start the installer", error);
    // A folder mounted without the right to run programs: try the next one.
    if (error != EACCES && error != EPERM) break;
  }
  return fail(last_error.value_or("no folder for the installer"));
}

}  // namespace ov
