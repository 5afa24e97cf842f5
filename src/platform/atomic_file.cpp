#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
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

// The kernel's copy of `size` bytes of `source` from its start to the end of `fd`; what it
// cannot copy (a file it will not copy from) comes from `data` when there is such a copy.
int copy_all(int fd, int source, std::uint64_t size, const std::uint8_t* data) {
  constexpr std::uint64_t kMostPerCall = std::uint64_t{1} << 30;
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const auto left = size - static_cast<std::uint64_t>(offset);
    ssize_t n = ::sendfile(fd, source, &offset,
                           static_cast<std::size_t>(left < kMostPerCall ? left : kMostPerCall));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS) && data) {
      return write_all(fd, data + offset, static_cast<std::size_t>(left));
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the source ended before its bytes did
  }
  return 0;
}

// Writes a new temporary file with `write_content`, then moves it over the target.
template <typename WriteContent>
int replace_with(const std::string& folder, std::string_view name, const std::string& target,
                 ReplacedMode mode, WriteContent write_content) {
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
  if (int error = write_content(fd); error != 0) return give_up(error);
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

}  // namespace

std::string temp_file_name(std::string_view name, long long pid, long long nanoseconds) {
  return "." + std::string(name) + ".ov-" + std::to_string(pid) + "-" +
         std::to_string(nanoseconds) + ".tmp";
}

int replace_file_atomically(const std::string& folder, std::string_view name,
                            const std::string& target, const std::uint8_t* data, std::size_t size,
                            ReplacedMode mode) {
  return replace_with(folder, name, target, mode,
                      [&](int fd) { return write_all(fd, data, size); });
}

int replace_file_atomically_from(const std::string& folder, std::string_view name,
                                 const std::string& target, int source, std::uint64_t size,
                                 const std::uint8_t* data) {
  return replace_with(folder, name, target, ReplacedMode::kept,
                      [&](int fd) { return copy_all(fd, source, size, data); });
}

}  // namespace ov
