#include "platform/posix/sealed_memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ov {
namespace {

constexpr char kMemfdName[] = "ov-bytes";
// sendfile moves at most this much per call.
constexpr std::size_t kSendChunk = std::size_t{1} << 30;

Error system_error(const char* what, int error) {
  return fail(std::string(what) + ": " + std::strerror(error));
}

Result<UniqueFd> new_memfd() {
  UniqueFd fd(::memfd_create(kMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return system_error("memfd_create", errno);
  return fd;
}

Result<UniqueFd> seal(UniqueFd fd) {
  if (::fcntl(fd.get(), F_ADD_SEALS, required_seals()) != 0) {
    return system_error("sealing", errno);
  }
  return fd;
}

}  // namespace

int required_seals() { return F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE; }

Result<UniqueFd> sealed_memfd_from_bytes(const std::uint8_t* data, std::size_t size) {
  auto fd = new_memfd();
  if (!fd) return fd;
  // Sized first, so the kernel need not grow the file write by write.
  if (size > 0 && ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    return system_error("sizing", errno);
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd->get(), data + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("writing", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return seal(std::move(*fd));
}

Result<UniqueFd> sealed_memfd_from_file(int source, std::uint64_t& size) {
  // One sealed against every change already is handed on as it is: no copy could differ.
  if (int seals = ::fcntl(source, F_GET_SEALS);
      seals >= 0 && (seals & required_seals()) == required_seals()) {
    struct stat info {};
    if (::fstat(source, &info) != 0) return system_error("reading", errno);
    UniqueFd shared(::fcntl(source, F_DUPFD_CLOEXEC, 0));
    if (!shared) return system_error("reading", errno);
    size = static_cast<std::uint64_t>(info.st_size);
    return shared;
  }
  auto fd = new_memfd();
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(source, &info) != 0) return system_error("reading", errno);
  if (!S_ISREG(info.st_mode)) return fail("reading: not a regular file");
  if (info.st_size > 0 && ::ftruncate(fd->get(), info.st_size) != 0) {
    return system_error("sizing", errno);
  }
  // To the end as it is now: a file that grew meanwhile gives its new bytes too, one that
  // shrank gives what is left.
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::sendfile(fd->get(), source, &offset, kSendChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("reading", errno);
    }
    if (n == 0) break;
  }
  if (offset != info.st_size && ::ftruncate(fd->get(), offset) != 0) {
    return system_error("sizing", errno);
  }
  size = static_cast<std::uint64_t>(offset);
  return seal(std::move(*fd));
}

std::optional<std::string> sealed_memfd_fault(int fd, std::uint64_t size) {
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0) return std::string("not a memory file");
  if ((seals & required_seals()) != required_seals()) return std::string("not sealed");
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::string("no size");
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    return std::string("not of the announced size");
  }
  return std::nullopt;
}

Status read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("reading", errno);
    }
    if (n == 0) return fail("reading: the bytes ended early");
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> read_to_end(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error("reading", errno);
  // The size it has now, in one buffer; whatever follows is appended.
  std::vector<std::uint8_t> out;
  try {
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
      out.resize(static_cast<std::size_t>(info.st_size));
    }
  } catch (const std::bad_alloc&) {
    return system_error("reading", ENOMEM);
  } catch (const std::length_error&) {
    return system_error("reading", ENOMEM);
  }
  std::size_t done = 0;
  std::uint8_t more[65536];
  for (;;) {
    bool inside = done < out.size();
    std::uint8_t* at = inside ? out.data() + done : more;
    std::size_t room = inside ? out.size() - done : sizeof more;
    ssize_t n = ::pread(fd, at, room, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("reading", errno);
    }
    if (n == 0) break;
    if (!inside) out.insert(out.end(), more, more + n);
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace ov
