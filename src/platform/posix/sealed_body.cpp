/*
 * Maps a received sealed memory file read-only into a RawBody, after checking its seals and size.
 * A shared Mapping owns both the mapping and the descriptor, so they stay alive as long as the
 * body does.
 */
#include "platform/posix/sealed_body.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/posix/sealed_memfd.h"

namespace ov {
namespace {

struct Mapping {
  Mapping(UniqueFd file, void* at, std::size_t size) : file(std::move(file)), at(at), size(size) {}
  ~Mapping() { ::munmap(at, size); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  UniqueFd file;
  void* at;
  std::size_t size;
};

}  // namespace

Result<RawBody> map_sealed_memfd(UniqueFd fd, std::uint64_t size) {
  if (auto fault = sealed_memfd_fault(fd.get(), size)) return fail("the bytes are " + *fault);
  // An empty file gives an empty body without mapping, since mmap refuses a zero length.
  if (size == 0) return RawBody();
  if (size > std::numeric_limits<std::size_t>::max()) return fail("the bytes are too many");
  const auto length = static_cast<std::size_t>(size);
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return fail(std::string("mapping: ") + std::strerror(errno));
  // The number is taken before fd moves into the Mapping and is left empty.
  const int file = fd.get();
  auto mapping = std::make_shared<const Mapping>(std::move(fd), at, length);
  return RawBody(mapping, static_cast<const std::uint8_t*>(at), length, file);
}

}  // namespace ov
