// Path and text helpers shared by the grants, file commands, dialogs and launch files: the
// lexical shape of a path in either style (no file-system access), UTF-8 checks and the full
// Unicode lower-casing used for grant keys and folder listings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/grants.h"
#include "platform/text.h"

namespace ov {

// Full Unicode lower-case mapping (root locale, final sigma included); invalid UTF-8 is
// replaced first.
std::string lower_full(std::string_view text);

// A path split the way path components are reported: empty components are dropped, and so is
// `.` except in Windows verbatim paths; `..` is always reported.
struct PathShape {
  std::size_t root_len = 0;  // prefix and root separator
  bool absolute = false;
  bool verbatim = false;
  struct Part {
    std::size_t start;
    std::size_t len;
  };
  std::vector<Part> parts;
};

PathShape path_shape(std::string_view path, PathStyle style);
bool is_absolute_path(std::string_view path, PathStyle style);
// The folder holding the final component; nothing for a root or an empty path.
std::optional<std::string> path_parent(std::string_view path, PathStyle style);
// The final component when it is a name (not `..`, not a root).
std::optional<std::string> path_file_name(std::string_view path, PathStyle style);
// The text after the last dot of the file name; a leading dot alone starts no extension.
std::optional<std::string> path_extension(std::string_view path, PathStyle style);

// JSON string and string-array texts, compact, invalid UTF-8 replaced.
std::string json_string(std::string_view text);
std::string json_string_array(const std::vector<std::string>& texts);

}  // namespace ov
