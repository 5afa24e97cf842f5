// Whole-file reads that only ever touch regular files: a pipe, a device or a socket put in a
// file's place (a FIFO, a link to /dev/zero) is refused at once instead of holding the reader
// or filling memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace ov {

struct RegularFileOpen {
  UniqueFd fd;
  // errno of the failure, 0 on success: EISDIR for a folder.
  int error = 0;
  // A pipe, device or socket (error is 0 then).
  bool not_regular = false;

  bool ok() const { return static_cast<bool>(fd); }
};

// Opens a regular file (links followed) for reading, for a reader that takes the bytes from the
// file itself. The open never blocks, whatever the path names; the file is opened blocking.
RegularFileOpen open_regular_file(const std::filesystem::path& file);

struct RegularFileRead {
  std::vector<std::uint8_t> bytes;
  // errno of the failure, 0 on success: EISDIR for a folder, EFBIG past the size limit,
  // ENOMEM when no buffer of the file's size could be had.
  int error = 0;
  // A pipe, device or socket (error is 0 then).
  bool not_regular = false;

  bool ok() const { return error == 0 && !not_regular; }
};

// Reads the whole file (links followed) into one buffer of the size the file has. The open
// never blocks, whatever the path names.
RegularFileRead read_regular_file_bytes(
    const std::filesystem::path& file,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The whole content of a regular file, or nothing on any failure.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& file);

// Largest settings or state file of the shell's own that is read at all; the biggest real one,
// grants.json at its caps, stays far below.
inline constexpr std::size_t kMaxStoredFileBytes = std::size_t{64} << 20;

// A settings or state file of the shell's own (grants.json, places.json, the window state), or
// nothing when it is missing, unreadable, not a regular file or larger than the limit.
std::optional<std::vector<std::uint8_t>> read_stored_file(const std::filesystem::path& file);

inline std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace ov
