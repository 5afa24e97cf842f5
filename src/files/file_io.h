// The file work behind the file commands: whole-file reads, atomic writes, stats and folder
// listings, plus the x-ov-path header of writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/page_call.h"
#include "platform/result.h"

namespace ov {

// What refusing a pipe, a device or a socket in a file's place says.
inline constexpr std::string_view kNotARegularFile =
    "not a regular file: only files can be read, not devices, pipes or sockets";

struct ReadOutcome {
  Bytes bytes;        // one buffer of the file's size, handed on as it is
  std::string error;  // the error string of a failure, empty on success
};
// Never blocks on what the path names and never reads past what a regular file holds.
ReadOutcome read_whole_file(const std::filesystem::path& path);

struct OpenOutcome {
  UniqueFd fd;        // the file, open for reading, on success
  std::string error;  // the error string of a failure, empty on success
};
// Opens a regular file for a whole-file read by whoever takes its bytes; the same refusals as
// read_whole_file, and never blocks on what the path names.
OpenOutcome open_file_to_read(const std::filesystem::path& path);

// Nothing on success, else the error string; a failed write leaves the target untouched and
// no temporary file behind.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target,
                                                 const RawBody& bytes);

// The decoded x-ov-path of a write request, or nothing ("missing path").
std::optional<std::string> decode_ov_path(const std::vector<Header>& headers);

// The FileStat JSON text of a path, or "null".
std::string file_stat_json(const std::filesystem::path& path);

struct DirListEntry {
  std::string name;
  bool dir = false;
};
bool dir_entry_less(const DirListEntry& a, const DirListEntry& b);
// The folder's entries in listing order (folders first, then by lower-cased name, stable).
Result<std::vector<DirListEntry>> list_folder(const std::filesystem::path& path);
std::string dir_list_json(const std::vector<DirListEntry>& entries);

}  // namespace ov
