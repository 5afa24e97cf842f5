#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

namespace ov {
namespace {

// Reads to the end into `out`, which already has the size the file reported. A file that grew
// meanwhile is read on through a chunk; one that shrank is cut to what it held.
int read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t max_bytes) {
  std::size_t filled = 0;
  std::array<std::uint8_t, 64 * 1024> chunk;
  for (;;) {
    const bool direct = filled < out.size();
    ssize_t got = direct ? ::read(fd, out.data() + filled, out.size() - filled)
                         : ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    if (!direct) {
      if (static_cast<std::size_t>(got) > max_bytes - filled) return EFBIG;
      out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);  // never more than the size already there: no new buffer
  return 0;
}

}  // namespace

RegularFileOpen open_regular_file(const std::filesystem::path& file) {
  RegularFileOpen result;
  // Non-blocking, so opening a pipe with no writer returns at once; O_NOCTTY, so a terminal
  // named here never becomes ours.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    result.error = errno;
    return result;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    result.error = errno;
    return result;
  }
  if (S_ISDIR(info.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.not_regular = true;
    return result;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  result.fd = std::move(fd);
  return result;
}

RegularFileRead read_regular_file_bytes(const std::filesystem::path& file, std::size_t max_bytes) {
  RegularFileRead result;
  RegularFileOpen opened = open_regular_file(file);
  if (!opened.ok()) {
    result.error = opened.error;
    result.not_regular = opened.not_regular;
    return result;
  }
  const int fd = opened.fd.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = errno;
    return result;
  }

  const auto size = info.st_size > 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
  if (size > max_bytes) {
    result.error = EFBIG;
    return result;
  }
  try {
    result.bytes.resize(static_cast<std::size_t>(size));
    result.error = read_to_end(fd, result.bytes, max_bytes);
  } catch (const std::bad_alloc&) {
    result.error = ENOMEM;
  } catch (const std::length_error&) {
    result.error = ENOMEM;
  }
  if (result.error != 0) result.bytes = {};
  return result;
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& file) {
  RegularFileRead read = read_regular_file_bytes(file);
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<std::vector<std::uint8_t>> read_stored_file(const std::filesystem::path& file) {
  RegularFileRead read = read_regular_file_bytes(file, kMaxStoredFileBytes);
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace ov
