/*
 * Splits path text into a root and components without touching the file system, under either Posix
 * or Windows rules, and derives absoluteness, parent, file name and extension from that one split.
 * windows_prefix recognises drive, UNC, verbatim and device prefixes, and path_shape extends them
 * by an optional root separator. The component loop records offsets into the caller's text, so
 * every derived path is a substring of the input. The ICU lower-casing and compact JSON helpers
 * both replace invalid UTF-8 first.
 */
#include "files/path_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

namespace ov {
namespace {

// In a Windows verbatim path only the backslash separates, so a slash there is part of a name;
// under Posix only the slash separates.
bool is_sep(char c, PathStyle style, bool verbatim) {
  if (c == '/') return style == PathStyle::Posix || !verbatim;
  return c == '\\' && style == PathStyle::Windows;
}

bool is_win_sep(char c) { return c == '\\' || c == '/'; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// End of the component starting at `from` (the next separator or the end).
std::size_t component_end(std::string_view p, std::size_t from, bool verbatim) {
  while (from < p.size() && !(verbatim ? p[from] == '\\' : is_win_sep(p[from]))) ++from;
  return from;
}

// Windows prefix: drive, UNC, verbatim or device. Sets root_len to the prefix length and
// tells whether the prefix has a root of its own (everything but a bare drive).
bool windows_prefix(std::string_view p, std::size_t& len, bool& verbatim, bool& implicit_root) {
  verbatim = false;
  implicit_root = true;
  if (p.size() >= 2 && is_win_sep(p[0]) && is_win_sep(p[1])) {
    // Verbatim forms: after the four-byte marker, "UNC\" keeps server and share in the prefix, a
    // drive letter and colon make a six-byte prefix, and anything else runs to its first
    // backslash.
    if (p.substr(0, 4) == "\\\\?\\") {
      verbatim = true;
      std::string_view rest = p.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        // Offset 8 skips the marker plus "UNC\"; with no share, the prefix ends at the server.
        std::size_t server_end = component_end(p, 8, true);
        std::size_t share_end =
            server_end < p.size() ? component_end(p, server_end + 1, true) : server_end;
        len = share_end;
      } else if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':') {
        len = 6;
      } else {
        len = component_end(p, 4, true);
      }
      return true;
    }
    // The device form "\\.\name" ends at the first separator after the name.
    if (p.size() >= 4 && p[2] == '.' && is_win_sep(p[3])) {
      len = component_end(p, 4, false);
      return true;
    }
    // Plain UNC needs a non-empty server and a non-empty share; "\\server" alone or "\\\share" is
    // no prefix and falls to the rooted-but-relative case in path_shape.
    std::size_t server_end = component_end(p, 2, false);
    if (server_end == 2 || server_end >= p.size()) return false;
    std::size_t share_end = component_end(p, server_end + 1, false);
    if (share_end == server_end + 1) return false;
    len = share_end;
    return true;
  }
  if (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':') {
    len = 2;
    // "C:" alone is drive-relative, so only a following separator makes it absolute.
    implicit_root = false;
    return true;
  }
  return false;
}

}  // namespace

std::string lower_full(std::string_view text) {
  std::string valid = lossy_utf8(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

PathShape path_shape(std::string_view p, PathStyle style) {
  PathShape shape;
  if (style == PathStyle::Posix) {
    while (shape.root_len < p.size() && p[shape.root_len] == '/') ++shape.root_len;
    shape.absolute = shape.root_len > 0;
  } else {
    std::size_t len = 0;
    bool implicit_root = false;
    if (windows_prefix(p, len, shape.verbatim, implicit_root)) {
      // Example: "C:\a" has a 2-byte prefix plus a root separator, so root_len is 3 and it is
      // absolute; "C:a" gets root_len 2 and stays relative.
      bool physical_root = len < p.size() && is_sep(p[len], style, shape.verbatim);
      shape.root_len = len + (physical_root ? 1 : 0);
      shape.absolute = implicit_root || physical_root;
    } else if (!p.empty() && is_win_sep(p[0])) {
      shape.root_len = 1;  // rooted, but not absolute without a prefix
    }
  }
  std::size_t i = shape.root_len;
  while (i < p.size()) {
    std::size_t start = i;
    while (i < p.size() && !is_sep(p[i], style, shape.verbatim)) ++i;
    std::string_view part = p.substr(start, i - start);
    // "." is kept only under verbatim, where it is a literal name; "/a//./b/" yields the parts "a"
    // and "b".
    if (!part.empty() && (part != "." || shape.verbatim)) shape.parts.push_back({start, i - start});
    if (i < p.size()) ++i;
  }
  return shape;
}

bool is_absolute_path(std::string_view path, PathStyle style) {
  return path_shape(path, style).absolute;
}

std::optional<std::string> path_parent(std::string_view path, PathStyle style) {
  PathShape shape = path_shape(path, style);
  if (shape.parts.empty()) return std::nullopt;
  // With one component the root text is the parent: "/a" gives "/", and "a" gives an empty string.
  if (shape.parts.size() == 1) return std::string(path.substr(0, shape.root_len));
  const auto& previous = shape.parts[shape.parts.size() - 2];
  // The parent ends at the previous component, dropping the separators after it: "/a/b/" gives
  // "/a".
  return std::string(path.substr(0, previous.start + previous.len));
}

std::optional<std::string> path_file_name(std::string_view path, PathStyle style) {
  PathShape shape = path_shape(path, style);
  if (shape.parts.empty()) return std::nullopt;
  std::string_view last = path.substr(shape.parts.back().start, shape.parts.back().len);
  // "." can reach here only from a verbatim path.
  if (last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> path_extension(std::string_view path, PathStyle style) {
  auto name = path_file_name(path, style);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // ".bashrc" has no extension; "a.tar.gz" gives "gz", and "a." gives an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::string json_string(std::string_view text) { return nlohmann::json(lossy_utf8(text)).dump(); }

std::string json_string_array(const std::vector<std::string>& texts) {
  auto array = nlohmann::json::array();
  for (const auto& text : texts) array.push_back(lossy_utf8(text));
  return array.dump();
}

}  // namespace ov
