/*
 * Builds a sealed memory file by writing each piece at the running size, and can read any tail
 * back while still open. seal() moves the descriptor out, so every later call fails as already
 * sealed.
 */
#include "platform/posix/sealed_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/posix/sealed_memfd.h"

namespace ov {

Result<SealedMemfdWriter> SealedMemfdWriter::create() {
  auto fd = new_sealable_memfd();
  if (!fd) return fail(fd.error());
  return SealedMemfdWriter(std::move(*fd));
}

Status SealedMemfdWriter::append(const std::uint8_t* data, std::size_t size) {
  if (!fd_) return fail("writing: the memory file is sealed");
  Status written = write_exactly(fd_.get(), data, size, size_);
  // size_ grows only after a complete write; bytes of a failed one may lie past size_, and the
  // next append writes over them.
  if (written) size_ += size;
  return written;
}

Result<std::vector<std::uint8_t>> SealedMemfdWriter::read_from(std::uint64_t offset) const {
  if (!fd_) return fail("reading: the memory file is sealed");
  if (offset > size_) return fail("reading: past the end");
  const auto no_memory = [] { return fail(std::string("reading: ") + std::strerror(ENOMEM)); };
  // On a 32-bit size_t, a tail over 4 GiB cannot fit one vector and is reported as out of memory.
  if (size_ - offset > std::numeric_limits<std::size_t>::max()) return no_memory();
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(size_ - offset));
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
  Status read = read_exactly(fd_.get(), out.data(), out.size(), offset);
  if (!read) return fail(read.error());
  return out;
}

Result<UniqueFd> SealedMemfdWriter::seal() {
  if (!fd_) return fail("sealing: sealed already");
  return seal_memfd(std::move(fd_));
}

}  // namespace ov
