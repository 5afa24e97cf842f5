// Atomic replacement of a file: the new content goes to a temporary file of its own in the
// target's folder, is flushed to the disk and renamed over the target, so a reader or a crash at
// any moment finds the old content or the new one whole, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov {

// "." + name + ".ov-" + pid + "-" + nanoseconds + ".tmp"
std::string temp_file_name(std::string_view name, long long pid, long long nanoseconds);

// The permission bits of the file that replaces another.
enum class ReplacedMode {
  // The person's own files: those of the file it replaces, or what the umask gives a new one.
  kept,
  // The shell's own files: 0600, whatever stood there and whatever the umask says.
  owner_only,
};

// Replaces `target`, a file named `name` in `folder` (the empty folder is the working folder),
// with `size` bytes at `data`. With `kept` the replacement keeps the permission bits of the
// file it replaces, so a private file never becomes readable by others through a save. 0 on
// success, else the errno of the step that failed; a failure leaves the target untouched and
// no temporary file behind.
int replace_file_atomically(const std::string& folder, std::string_view name,
                            const std::string& target, const std::uint8_t* data, std::size_t size,
                            ReplacedMode mode = ReplacedMode::kept);

// The same with the first `size` bytes of the open file `source` (read from its start, whatever
// its offset), copied by the kernel without a pass through this process's memory. Where the
// kernel will not copy from that file, the same bytes at `data` are written instead; without
// them (null) that is the failure.
int replace_file_atomically_from(const std::string& folder, std::string_view name,
                                 const std::string& target, int source, std::uint64_t size,
                                 const std::uint8_t* data);

}  // namespace ov
