// Raw bytes between a page and the memory files that carry them, in the web process, made so
// that every buffer the page holds stays an ordinary one of its own: the page can transfer it
// (to a worker, by structuredClone) as it could one it made itself.
//
// The engine pins for good a buffer whose bytes are asked for through its C API (such a buffer
// can no longer be transferred), and it ends the web process when a buffer is made over memory
// outside its own guarded heap (a mapping of a memory file, memory of the C heap). So bytes for
// the page go into memory the engine allocated, and the page gets a buffer of its own over that
// memory: a large answer's memory file is mapped in place of that memory's pages (the engine's
// memory comes back as it was when the page lets go), a small one is read into it. Bytes from
// the page are copied, piece by piece, through a staging buffer of the invocation script, never
// by asking for the bytes of the page's buffer.
#pragma once

#include <jsc/jsc.h>

#include <cstdint>

#include "platform/posix/unique_fd.h"
#include "platform/result.h"

namespace ov::gui {

// A new ArrayBuffer of `context` holding the `size` bytes of the sealed memory file `fd`, mapped
// or read once; a buffer that nothing else can reach or has pinned. The caller owns the
// reference.
Result<JSCValue*> page_buffer_from_memfd(JSCContext* context, int fd, std::uint64_t size);

// A new Uint8Array of `context` holding a copy of `size` bytes at `data`: for bytes the
// invocation script reads and lets go (the head of a frame), not for the page to keep.
Result<JSCValue*> script_bytes(JSCContext* context, const std::uint8_t* data, std::size_t size);

// A sealed memory file of the `size` bytes the invocation script's `read` function hands over:
// called with the offset of the bytes it is to give next, it answers a Uint8Array over its own
// staging buffer holding the next of them.
Result<UniqueFd> memfd_from_reader(JSCValue* read, std::uint64_t size);

}  // namespace ov::gui
