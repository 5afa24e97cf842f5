// A call's raw bytes received as a sealed memory file, used where they lie.
#pragma once

#include <cstdint>

#include "platform/page_call.h"
#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace ov {

// A read-only mapping of the memory file `fd`, which must carry every required seal and hold
// exactly `size` bytes (the seals keep the mapping from changing or losing pages under it). The
// body keeps the file open as its file(): a reader that copies the bytes on through the kernel
// (a write to disk) never touches the mapping, whose pages come in only as they are read.
Result<RawBody> map_sealed_memfd(UniqueFd fd, std::uint64_t size);

}  // namespace ov
