/*
 * Reads shell.json from the parent of the app folder into a ShellConfig, and builds the page flags
 * script from it. The text is parsed strictly. read_config then accepts either an object, whose
 * known keys are matched against kKeys and whose other keys are ignored, or an array, whose items
 * fill the fields in kKeys order. Each reader throws Invalid on a wrong type, and
 * parse_shell_config turns that, or a parse failure, into a default record, so one fault discards
 * every setting. parent_folder finds the parent from the path text alone, without touching the
 * disk.
 */
#include "protocol/shell_config.h"

#include <string>
#include <vector>

#include "platform/json_value.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

// Any fault in shell.json discards the whole file; readers throw this and the top catches it.
struct Invalid {};

std::string read_string(const JsonValue& value) {
  if (!value.is_string()) throw Invalid{};
  return value.as_string();
}

bool read_bool(const JsonValue& value) {
  if (!value.is_bool()) throw Invalid{};
  return value.as_bool();
}

std::map<std::string, std::string> read_headers(const JsonValue& value) {
  if (!value.is_object()) throw Invalid{};
  std::map<std::string, std::string> headers;
  // Members come in file order, so a repeated name keeps its last value.
  for (const auto& [name, header_value] : value.members()) {
    headers[name] = read_string(header_value);
  }
  return headers;
}

// null leaves account unset, so sign_in_enabled falls back to true; any other non-bool value
// throws.
std::optional<bool> read_account(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  return read_bool(value);
}

// index is a position in kUpdateKeys, shared by the object and array forms; callers bound it by
// that array's size, so the switch never sees a larger one.
void read_update_field(UpdateConfig& config, std::size_t index, const JsonValue& value) {
  switch (index) {
    case 0:
      config.endpoint = read_string(value);
      break;
    case 1:
      config.pubkey = read_string(value);
      break;
    case 2:
      config.automatic = read_bool(value);
      break;
  }
}

constexpr std::string_view kUpdateKeys[] = {"endpoint", "pubkey", "auto"};

// An object may give the keys in any order and may omit some; an array gives them by position, so
// ["e", "k"] sets endpoint and pubkey and leaves automatic false. Both forms start from a default
// UpdateConfig, so any missing field keeps its default.
std::optional<UpdateConfig> read_updates(const JsonValue& value) {
  if (value.is_null()) return std::nullopt;
  UpdateConfig config;
  if (value.is_object()) {
    // A repeated key is a fault here, unlike in headers, where the last value wins.
    if (value.has_duplicate_keys()) throw Invalid{};
    for (const auto& [key, field] : value.members()) {
      for (std::size_t i = 0; i < std::size(kUpdateKeys); ++i) {
        if (key == kUpdateKeys[i]) read_update_field(config, i, field);
      }
    }
    return config;
  }
  if (value.is_array()) {
    const auto& items = value.items();
    // More items than known fields is a fault, not ignored extras.
    if (items.size() > std::size(kUpdateKeys)) throw Invalid{};
    for (std::size_t i = 0; i < items.size(); ++i) read_update_field(config, i, items[i]);
    return config;
  }
  throw Invalid{};
}

// The order here is both the array form's positional order and the index that read_field switches
// on, so changing it changes both.
constexpr std::string_view kKeys[] = {"app",   "name",    "version", "headers",
                                      "suite", "account", "updates"};

void read_field(ShellConfig& config, std::size_t index, const JsonValue& value) {
  switch (index) {
    case 0:
      config.app = read_string(value);
      break;
    case 1:
      config.name = read_string(value);
      break;
    case 2:
      config.version = read_string(value);
      break;
    case 3:
      config.headers = read_headers(value);
      break;
    case 4:
      config.suite = read_bool(value);
      break;
    case 5:
      config.account = read_account(value);
      break;
    case 6:
      config.updates = read_updates(value);
      break;
  }
}

ShellConfig read_config(const JsonValue& root) {
  ShellConfig config;
  if (root.is_object()) {
    if (root.has_duplicate_keys()) throw Invalid{};
    for (const auto& [key, value] : root.members()) {
      for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        if (key == kKeys[i]) read_field(config, i, value);
      }
    }
    return config;
  }
  if (root.is_array()) {
    const auto& items = root.items();
    if (items.size() > std::size(kKeys)) throw Invalid{};
    for (std::size_t i = 0; i < items.size(); ++i) read_field(config, i, items[i]);
    return config;
  }
  throw Invalid{};
}

// The parent folder by path components: trailing separators and "." components do not count,
// and a folder with nothing above it (empty path, "/") has no parent.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  // Only '/' counts as a separator, and absoluteness is taken from a leading '/'.
  bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> components;
  std::string_view rest = text;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // Only a relative path's leading "." stands for a folder of its own.
    bool leading = !absolute && components.empty() && component.data() == text.data();
    if (!component.empty() && (component != "." || leading)) components.push_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // "" and "/" have no components and so no parent, while "." keeps its leading component and so
  // has the working folder as its parent.
  if (components.empty()) return std::nullopt;
  std::string parent = absolute ? "/" : "";
  // Every component but the last is joined: "/a/b/" gives [a, b] and then "/a", while "app" gives
  // an empty relative path, which load_shell_config reads as the working folder.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) parent.push_back('/');
    parent += components[i];
  }
  return std::filesystem::path(parent);
}

}  // namespace

ShellConfig parse_shell_config(std::string_view text) {
  // Strict parsing refuses a byte-order mark, comments, deep nesting and anything after the
  // value.
  auto root = parse_json_strict(text);
  if (!root) return {};
  try {
    return read_config(*root);
  } catch (const Invalid&) {
    return {};
  }
}

ShellConfig load_shell_config(const std::filesystem::path& app_folder) {
  // Without a parent there is no place to look for shell.json, so the defaults apply.
  auto parent = parent_folder(app_folder);
  if (!parent) return {};
  // An empty parent (a one-component relative app folder) means the working folder.
  auto bytes = read_stored_file(parent->empty() ? std::filesystem::path("shell.json")
                                                : *parent / "shell.json");
  // A missing or unreadable file also yields defaults, which is why loading never fails.
  if (!bytes) return {};
  return parse_shell_config(as_text(*bytes));
}

ShellFlags make_shell_flags(const ShellConfig& config) {
  // account follows sign_in_enabled, so an unset account gives true. With every setting at its
  // default the script is window.__ovShellFlags=Object.freeze({account:true,suite:false});
  std::string script = "window.__ovShellFlags=Object.freeze({account:";
  script += config.sign_in_enabled() ? "true" : "false";
  script += ",suite:";
  script += config.suite ? "true" : "false";
  script += "});";
  return ShellFlags{std::move(script)};
}

}  // namespace ov
