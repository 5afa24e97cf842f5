/*
 * Turns a percent-encoded URL path into an existing regular file under a root folder, and picks a
 * Content-Type from a file's extension. resolve_app_path decodes the path, requires valid UTF-8
 * and strips leading slashes. It refuses backslash, NUL and colon, then joins the components one
 * at a time, refusing any "..". content_type_for lowercases the last extension and looks it up in
 * a fixed table, falling back to octet-stream.
 */
#include "protocol/app_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/text.h"

namespace ov {
namespace {

constexpr std::string_view kIndex = "index.html";

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Lookups compare against an already lowercased extension, so every entry here must be written in
// lowercase to ever match.
constexpr std::array<TypeEntry, 27> kTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"bcmap", "application/octet-stream"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

// The error_code overloads turn a missing or unreachable path into false instead of an exception;
// is_file below does the same.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path& root,
                                                      std::string_view url_path) {
  auto decoded = percent_decode(url_path);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;

  std::string_view rest = *decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string relative(rest);
  // An empty path or one ending in a slash names a folder's index: "" and "/" become index.html,
  // and "docs/" becomes docs/index.html.
  if (relative.empty() || relative.back() == '/') relative += kIndex;

  // No drive letters, device paths or stream names, and no byte the file system would cut at.
  if (relative.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) {
    return std::nullopt;
  }

  std::filesystem::path joined = root;
  std::string_view remaining = relative;
  bool first = true;
  while (true) {
    std::size_t slash = remaining.find('/');
    std::string_view component = remaining.substr(0, slash);
    // A ".." component is refused rather than resolved, so the joined text never steps above root.
    if (component == "..") return std::nullopt;
    if (component == ".") {
      // "." is skipped except as the first component: "./a" is refused, while "a/./b" joins as
      // a/b. Empty components, as in "a//b", are skipped as well.
      if (first) return std::nullopt;
    } else if (!component.empty()) {
      joined /= std::filesystem::path(std::string(component));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    remaining.remove_prefix(slash + 1);
  }

  // A path naming an existing folder without a trailing slash, such as "docs", is served as
  // docs/index.html if that file exists.
  if (is_folder(joined)) joined /= std::string(kIndex);
  if (!is_file(joined)) return std::nullopt;
  return joined;
}

std::string_view content_type_for(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  std::size_t dot = name.rfind('.');
  // No dot, or only a leading one (".hidden"): no extension.
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  std::string extension = name.substr(dot + 1);
  // Only ASCII letters are lowercased, so "Logo.PNG" matches png. For "a.tar.gz" only "gz" is
  // looked up, which is not in the table and gives octet-stream.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return kOctetStream;
}

}  // namespace ov
