#include "platform/posix/sealed_memfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ov {
namespace {

constexpr char kMemfdName[] = "ov-bytes";
// sendfile moves at most this much per call.
constexpr std::size_t kSendChunk = std::size_t{1} << 30;
// Ordinary reads, where the kernel cannot copy, go through a buffer of this size.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// Files the kernel makes as they are read state a size of 0, or of a page, whatever they
// hold, and some have no end in sight (a process's page map reads on for hundreds of GiB):
// past the size a file states, at most this much more is read.
constexpr std::uint64_t kPastStatedSize = std::uint64_t{64} << 20;
constexpr char kPastItsSize[] = "reading: the file goes on more than 64 MiB past its stated size";

Error system_error(const char* what, int error) {
  return fail(std::string(what) + ": " + std::strerror(error));
}

// The most a read of the file described by `info` may take.
std::uint64_t read_limit(const struct stat& info) {
  auto stated = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return stated + kPastStatedSize;
}

// What a copy at `done` (not past `limit`) asks for at most: enough to pass the limit, to see
// that the file goes on, in whole read chunks (some files the kernel makes take only reads of
// whole entries).
std::uint64_t wanted_past(std::uint64_t limit, std::uint64_t done) {
  std::uint64_t left = limit + 1 - done;
  return (left + kReadChunk - 1) / kReadChunk * kReadChunk;
}

// Copies `source` from `offset` to its end into `target` in the kernel, without passing through
// this process. Nothing when the kernel will not copy this file (many of those it makes as they
// are read, EINVAL): the caller then reads it from `offset`, where the copy stopped.
std::optional<Status> copy_in_kernel(int target, int source, off_t& offset, std::uint64_t limit) {
  for (;;) {
    auto done = static_cast<std::uint64_t>(offset);
    if (done > limit) return fail(kPastItsSize);
    auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(wanted_past(limit, done), kSendChunk));
    ssize_t n = ::sendfile(target, source, &offset, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return ok_status();
  }
}

// The same by ordinary reads, as any program reads the file.
Status copy_by_reads(int target, int source, off_t& offset, std::uint64_t limit) {
  std::vector<std::uint8_t> chunk;
  try {
    chunk.resize(kReadChunk);
  } catch (const std::bad_alloc&) {
    return system_error("reading", ENOMEM);
  }
  for (;;) {
    auto done = static_cast<std::uint64_t>(offset);
    if (done > limit) return fail(kPastItsSize);
    ssize_t n = ::pread(source, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("reading", errno);
    if (n == 0) return ok_status();
    Status written = write_exactly(target, chunk.data(), static_cast<std::size_t>(n),
                                   static_cast<std::uint64_t>(offset));
    if (!written) return written;
    offset += n;
  }
}

}  // namespace

int required_seals() { return F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE; }

Result<UniqueFd> new_sealable_memfd() {
  UniqueFd fd(::memfd_create(kMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return system_error("memfd_create", errno);
  return fd;
}

Status write_exactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("writing", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Result<UniqueFd> seal_memfd(UniqueFd fd) {
  if (::fcntl(fd.get(), F_ADD_SEALS, required_seals()) != 0) {
    return system_error("sealing", errno);
  }
  return fd;
}

Result<UniqueFd> sealed_memfd_from_bytes(const std::uint8_t* data, std::size_t size) {
  auto fd = new_sealable_memfd();
  if (!fd) return fd;
  // Sized first, so the kernel need not grow the file write by write.
  if (size > 0 && ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    return system_error("sizing", errno);
  }
  Status written = write_exactly(fd->get(), data, size, 0);
  if (!written) return fail(written.error());
  return seal_memfd(std::move(*fd));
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
  auto fd = new_sealable_memfd();
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(source, &info) != 0) return system_error("reading", errno);
  if (!S_ISREG(info.st_mode)) return fail("reading: not a regular file");
  if (info.st_size > 0 && ::ftruncate(fd->get(), info.st_size) != 0) {
    return system_error("sizing", errno);
  }
  // To the end as it is now: a file that grew meanwhile gives its new bytes too, one that
  // shrank gives what is left.
  const std::uint64_t limit = read_limit(info);
  off_t offset = 0;
  std::optional<Status> copied = copy_in_kernel(fd->get(), source, offset, limit);
  Status moved = copied ? std::move(*copied) : copy_by_reads(fd->get(), source, offset, limit);
  if (!moved) return fail(moved.error());
  if (offset != info.st_size && ::ftruncate(fd->get(), offset) != 0) {
    return system_error("sizing", errno);
  }
  size = static_cast<std::uint64_t>(offset);
  return seal_memfd(std::move(*fd));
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

Status read_exactly(int fd, std::uint8_t* out, std::size_t size, std::uint64_t from) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(from + done));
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
  const std::uint64_t limit = read_limit(info);
  std::size_t done = 0;
  std::uint8_t more[65536];
  for (;;) {
    if (done > limit) return fail(kPastItsSize);
    bool inside = done < out.size();
    std::uint8_t* at = inside ? out.data() + done : more;
    std::size_t room = inside ? out.size() - done : sizeof more;
    ssize_t n = ::pread(fd, at, room, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("reading", errno);
    }
    if (n == 0) break;
    if (!inside) {
      try {
        out.insert(out.end(), more, more + n);
      } catch (const std::bad_alloc&) {
        return system_error("reading", ENOMEM);
      }
    }
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace ov
