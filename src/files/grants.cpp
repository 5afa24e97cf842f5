/*
 * Keeps the person's grants: two most-recent-first lists of path keys, one for files and one for
 * folders. Each list is capped, guarded by the Grants mutex, and written to grants.json after
 * every change. grant_key normalises a path into a key or refuses it. The grant_* functions add
 * keys. is_granted matches a path's key exactly against the files, or against the folders as a
 * prefix. check_access turns that check into the error the file commands return. load_grants
 * rebuilds the lists at start-up and tolerates a missing or unreadable file.
 */
#include "files/grants.h"

#include <cerrno>
#include <cstring>

#include "files/file_io.h"
#include "files/path_text.h"
#include "platform/json_value.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

void trim_trailing_separators(std::string& text, PathStyle style) {
  // Trimming makes "/a/b/" and "/a/b" the same key.
  while (!text.empty() &&
         (text.back() == '/' || (style == PathStyle::Windows && text.back() == '\\'))) {
    text.pop_back();
  }
}

std::optional<std::string> posix_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A key that stood for several files (lossy text) or that the system would cut short (NUL)
  // could grant one file and reach another.
  if (!is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  PathShape shape = path_shape(path, PathStyle::Posix);
  for (const auto& part : shape.parts) {
    // Only ".." parts are refused in POSIX paths; "." parts stay in the key as given.
    if (path.substr(part.start, part.len) == "..") return std::nullopt;
  }
  std::string key(path);
  trim_trailing_separators(key, PathStyle::Posix);
  // "/" trims to nothing, so the root itself can never be granted.
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::string> windows_key(std::string_view path) {
  PathShape shape = path_shape(path, PathStyle::Windows);
  if (!shape.absolute) return std::nullopt;
  for (const auto& part : shape.parts) {
    std::string_view text = path.substr(part.start, part.len);
    if (text == ".." || text == ".") return std::nullopt;
  }
  std::string key = lossy_utf8(path);
  trim_trailing_separators(key, PathStyle::Windows);
  if (key.empty()) return std::nullopt;
  // Windows keys are lower-cased, so "C:\Doc" and "c:\doc" are the same grant.
  return lower_full(key);
}

// Replaced atomically: a crash mid-write leaves the previous lists whole, never a cut file that
// would read as no grants at all. The lists name every file the person opened: theirs alone.
void save_grants(const Grants& grants) {
  // With no data folder, grants live only in memory for this run.
  if (!grants.path) return;
  std::string text = grant_list_json(grants.lists);
  (void)store_private_file(*grants.path, text);  // errors are dropped
}

void add_grant(Grants& grants, std::vector<std::string> GrantList::*list, std::size_t cap,
               std::string key) {
  std::lock_guard lock(grants.mutex);
  auto& entries = grants.lists.*list;
  // A key already in the list moves to the front instead of appearing twice. With a cap of 3,
  // adding "c" to [b,c,d] gives [c,b,d], and adding "a" to [b,c,d] gives [a,b,c,d], trimmed to
  // [a,b,c].
  std::erase(entries, key);
  entries.insert(entries.begin(), std::move(key));
  if (entries.size() > cap) entries.resize(cap);
  // Saving while the lock is held keeps the writes in the same order as the changes.
  save_grants(grants);
}

std::optional<std::vector<std::string>> string_array(const JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.items().size());
  for (const auto& item : value.items()) {
    // One non-string item rejects the whole list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// Whether the text is what grant_key gives for some path. A separator is added before asking,
// since a drive root's key ("c:") is no absolute path of its own.
bool is_key_form(std::string_view text, PathStyle style) {
  // "c:" gives "c:/", whose key is "c:", so it is a key. "/a/" gives a key of "/a", which differs,
  // so it is not. "" gives "/", which has no key.
  return grant_key(std::string(text) + "/", style) == text;
}

}  // namespace

std::optional<std::string> grant_key(std::string_view path, PathStyle style) {
  return style == PathStyle::Posix ? posix_key(path) : windows_key(path);
}

void grant_file(Grants& grants, std::string_view path, PathStyle style) {
  auto key = grant_key(path, style);
  if (!key) return;
  add_grant(grants, &GrantList::files, kMaxFileGrants, std::move(*key));
}

void grant_folder(Grants& grants, std::string_view path, PathStyle style) {
  auto key = grant_key(path, style);
  if (!key) return;
  add_grant(grants, &GrantList::dirs, kMaxFolderGrants, std::move(*key));
}

void grant_opened_file(Grants& grants, std::string_view path, PathStyle style) {
  grant_file(grants, path, style);
  auto extension = path_extension(path, style);
  // The extension check ignores ASCII case, so "/d/x.OVSHEETS" also grants the folder "/d".
  if (!extension || !is_valid_utf8(*extension) ||
      !equals_ignoring_ascii_case(*extension, "ovsheets"))
    return;
  if (auto parent = path_parent(path, style)) grant_folder(grants, *parent, style);
}

bool is_granted(const Grants& grants, std::string_view path, PathStyle style) {
  auto key = grant_key(path, style);
  if (!key) return false;
  // The lock is held for both scans, so a concurrent add_grant never changes a list mid-scan.
  std::lock_guard lock(grants.mutex);
  for (const auto& file : grants.lists.files) {
    if (file == *key) return true;
  }
  for (const auto& dir : grants.lists.dirs) {
    // A hand-edited entry that is no key (empty, relative, with a trailing separator) would
    // match as a prefix of paths it never named: it stays in the list but grants nothing.
    if (!is_key_form(dir, style)) continue;
    if (*key == dir) return true;
    // Folder "/a/b" grants "/a/b/c" but not "/a/bc", because the next character must be a
    // separator.
    if (key->size() > dir.size() && key->compare(0, dir.size(), dir) == 0) {
      char next = (*key)[dir.size()];
      if (next == '/' || (style == PathStyle::Windows && next == '\\')) return true;
    }
  }
  return false;
}

void grant_file(Grants& grants, std::string_view path) {
  grant_file(grants, path, PathStyle::Posix);
}
void grant_folder(Grants& grants, std::string_view path) {
  grant_folder(grants, path, PathStyle::Posix);
}
void grant_opened_file(Grants& grants, std::string_view path) {
  grant_opened_file(grants, path, PathStyle::Posix);
}
bool is_granted(const Grants& grants, std::string_view path) {
  return is_granted(grants, path, PathStyle::Posix);
}

Result<std::filesystem::path> check_access(const Grants& grants, std::string_view path) {
  std::filesystem::path built{std::string(path)};
  // Every refusal, including a path that has no key, fails with the same kNotAllowed text.
  if (!is_granted(grants, path)) return fail(std::string(kNotAllowed));
  return built;
}

std::string io_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* message = strerror_r(errno_value, buffer, sizeof buffer);
  std::string text = std::string(message) + " (os error " + std::to_string(errno_value) + ")";
  // Results look like "not_found: <system message> (os error N)"; other errors get no prefix.
  if (errno_value == ENOENT) return "not_found: " + text;
  if (errno_value == EACCES || errno_value == EPERM) return "permission_denied: " + text;
  return text;
}

std::string io_error_text(const std::error_code& error) {
  // Only system and generic codes carry errno values; other categories use their own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_error_text(error.value());
  }
  return error.message();
}

// Accepts {"files":[...],"dirs":[...]} with no repeated keys, or a two-element array [files,
// dirs]. Anything else gives nothing, and load_grants then keeps empty lists.
std::optional<GrantList> parse_grant_list(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::nullopt;
  GrantList lists;
  if (value->is_object()) {
    if (value->has_duplicate_keys()) return std::nullopt;
    const JsonValue* files = value->find("files");
    const JsonValue* dirs = value->find("dirs");
    if (!files || !dirs) return std::nullopt;
    auto file_list = string_array(*files);
    auto dir_list = string_array(*dirs);
    if (!file_list || !dir_list) return std::nullopt;
    lists.files = std::move(*file_list);
    lists.dirs = std::move(*dir_list);
    return lists;
  }
  if (value->is_array() && value->items().size() == 2) {
    auto file_list = string_array(value->items()[0]);
    auto dir_list = string_array(value->items()[1]);
    if (!file_list || !dir_list) return std::nullopt;
    lists.files = std::move(*file_list);
    lists.dirs = std::move(*dir_list);
    return lists;
  }
  return std::nullopt;
}

std::string grant_list_json(const GrantList& lists) {
  return "{\"files\":" + json_string_array(lists.files) +
         ",\"dirs\":" + json_string_array(lists.dirs) + "}";
}

std::shared_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_dir) {
  auto grants = std::make_shared<Grants>();
  if (!data_dir) return grants;
  grants->path = *data_dir / "grants.json";
  auto bytes = read_stored_file(*grants->path);
  // An unreadable or unparsable file still leaves the path set, so the next grant overwrites it
  // with the new lists.
  if (!bytes) return grants;
  if (auto lists = parse_grant_list(as_text(*bytes))) grants->lists = std::move(*lists);
  return grants;
}

}  // namespace ov
