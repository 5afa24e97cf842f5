/*
 * Does the file work behind the file commands: regular-file reads and opens, atomic replacement of
 * a file, stat and folder listing rendered as JSON text, and decoding of the x-ov-path header. The
 * caller has already passed each path through the grants. Failures come back as text from
 * io_error_text, so the commands can pass them straight on as their failure.
 */
#include "files/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <numeric>

#include "files/grants.h"
#include "files/path_text.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace ov {

ReadOutcome read_whole_file(const std::filesystem::path& path) {
  RegularFileRead read = read_regular_file_bytes(path);
  ReadOutcome out;
  // Not-regular is checked first, so a pipe or a device gets the fixed refusal text instead of an
  // errno message.
  if (read.not_regular) {
    out.error = std::string(kNotARegularFile);
  } else if (read.error != 0) {
    out.error = io_error_text(read.error);
  } else {
    out.bytes = std::move(read.bytes);
  }
  return out;
}

OpenOutcome open_file_to_read(const std::filesystem::path& path) {
  RegularFileOpen opened = open_regular_file(path);
  OpenOutcome out;
  if (opened.not_regular) {
    out.error = std::string(kNotARegularFile);
  } else if (opened.error != 0) {
    out.error = io_error_text(opened.error);
  } else {
    out.fd = std::move(opened.fd);
  }
  return out;
}

std::optional<std::string> write_file_atomically(const std::filesystem::path& target,
                                                 const RawBody& bytes) {
  const std::string target_text = target.native();
  auto folder = path_parent(target_text, PathStyle::Posix);
  // A path with no parent or no file name, such as "/", is refused before anything is written.
  if (!folder) return std::string("no folder");
  auto name = path_file_name(target_text, PathStyle::Posix);
  if (!name) return std::string("no file name");
  // Bytes that lie in a file of their own (a sealed memory file) are copied by the kernel.
  const std::string file_name = lossy_utf8(*name);
  // When the body has a file of its own (a descriptor of 0 or more), the copy is made from that
  // file; otherwise the in-memory bytes are written.
  int error =
      bytes.file() >= 0
          ? replace_file_atomically_from(*folder, file_name, target_text, bytes.file(),
                                         bytes.size(), bytes.data())
          : replace_file_atomically(*folder, file_name, target_text, bytes.data(), bytes.size());
  if (error != 0) return io_error_text(error);
  return std::nullopt;
}

std::optional<std::string> decode_ov_path(const std::vector<Header>& headers) {
  const std::string* value = nullptr;
  for (const auto& [name, text] : headers) {
    if (equals_ignoring_ascii_case(name, "x-ov-path")) {
      value = &text;
      break;
    }
  }
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    // Only printable ASCII and tab are allowed before decoding, so any control or non-ASCII byte
    // makes the header count as missing.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  auto decoded = percent_decode(*value);
  // The decoded text must be valid UTF-8; for example "%2Fd%2Fa.txt" decodes to "/d/a.txt".
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

std::string file_stat_json(const std::filesystem::path& path) {
  struct stat info {};
  // A failed stat and a folder both answer "null", so the page sees no difference between them.
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return "null";
  std::string mtime = "null";
  // Times before the epoch give a null mtime. Otherwise it is in milliseconds: 12 s and 345678901
  // ns give 12345.
  if (info.st_mtim.tv_sec >= 0) {
    long long ms =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    mtime = nlohmann::json(static_cast<double>(ms)).dump();
  }
  return "{\"size\":" + std::to_string(static_cast<unsigned long long>(info.st_size)) +
         ",\"mtime\":" + mtime + "}";
}

bool dir_entry_less(const DirListEntry& a, const DirListEntry& b) {
  // Folders sort before files; otherwise the order is by lower-cased name.
  if (a.dir != b.dir) return a.dir;
  return lower_full(a.name) < lower_full(b.name);
}

Result<std::vector<DirListEntry>> list_folder(const std::filesystem::path& path) {
  DIR* folder = ::opendir(path.c_str());
  if (!folder) return fail(io_error_text(errno));
  std::vector<DirListEntry> entries;
  const int fd = ::dirfd(folder);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(folder);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool dir = false;
    // Some file systems leave the type unknown, so it is looked up without following links; a link
    // to a folder then counts as a file, and an entry that cannot be looked up is left out.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dir = S_ISDIR(info.st_mode);
    } else {
      dir = entry->d_type == DT_DIR;
    }
    entries.push_back({lossy_utf8(name), dir});
  }
  ::closedir(folder);

  // Same order as dir_entry_less, with each name lower-cased once.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(lower_full(entry.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The indices are sorted stably, so names whose lower-cased forms are equal keep the order
  // readdir gave them.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    return keys[a] < keys[b];
  });
  std::vector<DirListEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t index : order) sorted.push_back(std::move(entries[index]));
  return sorted;
}

std::string dir_list_json(const std::vector<DirListEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    // Each entry is written as {"name":...,"dir":true}, with the name escaped by json_string.
    out += "{\"name\":" + json_string(entries[i].name) +
           ",\"dir\":" + (entries[i].dir ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace ov
