#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace ov {
namespace {

constexpr int kTempNameAttempts = 100;

long long subsecond_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return now.tv_nsec;
}

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string temp_file_name(std::string_view name, long long pid, long long nanoseconds) {
  return "." + std::string(name) + ".ov-" + std::to_string(pid) + "-" +
         std::to_string(nanoseconds) + ".tmp";
}

int replace_file_atomically(const std::string& folder, std::string_view name,
                            const std::string& target, const std::uint8_t* data, std::size_t size,
                            ReplacedMode mode) {
  const bool owner_only = mode == ReplacedMode::owner_only;
  // O_EXCL: two writers never share a temporary file; on a clash take another name.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    long long nanos = (subsecond_nanoseconds() + attempt) % 1000000000;
    temp = (std::filesystem::path(folder) / temp_file_name(name, getpid(), nanos)).native();
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, owner_only ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;

  auto give_up = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };

  struct stat existing {};
  if (owner_only) {
    // The umask may take bits away, never add them; a strange one could leave too few.
    if (::fchmod(fd, 0600) != 0) return give_up(errno);
  } else if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, existing.st_mode & 0777) != 0) return give_up(errno);
  }
  if (int error = write_all(fd, data, size); error != 0) return give_up(error);
  if (::fsync(fd) != 0) return give_up(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno);

  // Make the rename itself durable; the data is already in place, so failures are dropped.
  int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return 0;
}

}  // namespace ov
