// A memory file written piece by piece as bytes arrive (a network answer), then sealed: the
// bytes are written once, into the file that carries them on, and never held in this
// process's heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace ov {

class SealedMemfdWriter {
 public:
  static Result<SealedMemfdWriter> create();

  // Writes the bytes after those already written.
  Status append(const std::uint8_t* data, std::size_t size);
  std::uint64_t size() const { return size_; }

  // The bytes written from `offset` on, read back into memory.
  Result<std::vector<std::uint8_t>> read_from(std::uint64_t offset) const;

  // Seals the file against every change and hands it over; the writer is done.
  Result<UniqueFd> seal();

 private:
  explicit SealedMemfdWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace ov
