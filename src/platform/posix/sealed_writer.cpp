#include "platform/posix/sealed_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/posix/sealed_memfd.h"

namespace ov {
namespace {

Error system_error(const char* what, int error) {
  return fail(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

Result<SealedMemfdWriter> SealedMemfdWriter::create() {
  UniqueFd fd(::memfd_create("ov-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return system_error("memfd_create", errno);
  return SealedMemfdWriter(std::move(fd));
}

Status SealedMemfdWriter::append(const std::uint8_t* data, std::size_t size) {
  if (!fd_) return fail("writing: the memory file is sealed");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_.get(), data + done, size - done, static_cast<off_t>(size_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("writing", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += size;
  return ok_status();
}

Result<std::vector<std::uint8_t>> SealedMemfdWriter::read_from(std::uint64_t offset) const {
  if (!fd_) return fail("reading: the memory file is sealed");
  if (offset > size_) return fail("reading: past the end");
  if (size_ - offset > std::numeric_limits<std::size_t>::max()) {
    return system_error("reading", ENOMEM);
  }
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(size_ - offset));
  } catch (const std::bad_alloc&) {
    return system_error("reading", ENOMEM);
  }
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("reading", errno);
    }
    if (n == 0) return fail("reading: the bytes ended early");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<UniqueFd> SealedMemfdWriter::seal() {
  if (!fd_) return fail("sealing: sealed already");
  if (::fcntl(fd_.get(), F_ADD_SEALS, required_seals()) != 0) {
    return system_error("sealing", errno);
  }
  return std::move(fd_);
}

}  // namespace ov
