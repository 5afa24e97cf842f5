// Sealed memory files: how raw bytes cross between the shell and its web processes. The sender
// fills an anonymous memory file and seals it against every change; the receiver checks the
// seals and the size before it reads, so the bytes cannot change or run short under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace ov {

// The seals every sealed memory file carries.
int required_seals();

// A memory file that can still be written and sealed later.
Result<UniqueFd> new_sealable_memfd();
// Writes all `size` bytes of `data` to `fd` at offset `at`.
Status write_exactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at);
// Adds every required seal to a memory file and hands it back.
Result<UniqueFd> seal_memfd(UniqueFd fd);

// A sealed memory file holding `size` bytes from `data`.
Result<UniqueFd> sealed_memfd_from_bytes(const std::uint8_t* data, std::size_t size);

// A sealed memory file holding the content of the regular file `source` from its start to its
// end, copied by the kernel (no stop in this process's memory) or, for a file the kernel will
// not copy, by ordinary reads; `size` receives its length. A file that goes on more than 64 MiB
// past the size it states (files the kernel makes as they are read may state 0) is refused. A
// `source` that is a sealed memory file itself is shared, not copied.
Result<UniqueFd> sealed_memfd_from_file(int source, std::uint64_t& size);

// Nothing when `fd` is a memory file carrying every required seal and exactly `size` bytes;
// else why not.
std::optional<std::string> sealed_memfd_fault(int fd, std::uint64_t size);

// Reads exactly `size` bytes of `fd` from offset `from` into `out`.
Status read_exactly(int fd, std::uint8_t* out, std::size_t size, std::uint64_t from = 0);

// Everything from the start of `fd` to its end, refused past the same limit as
// sealed_memfd_from_file.
Result<std::vector<std::uint8_t>> read_to_end(int fd);

}  // namespace ov
