// ov_open_dialog, ov_save_dialog and ov_open_folder_dialog: what the person picks is granted
// and handed back as path text; a cancel answers null.
#include "files/dialogs.h"

#include <string_view>

#include "files/commands.h"
#include "files/grants.h"
#include "files/path_text.h"

namespace ov {
namespace {

// Builds the message "invalid type: ", then the value's own type description, then ", expected "
// and the wanted form.
[[noreturn]] void wrong_type(const JsonValue& value, std::string_view expected) {
  throw RecordError(std::string("invalid type: ") + value.type_description() + ", expected " +
                    std::string(expected));
}

// The member under `key`, or null when absent; a key given twice is refused.
const JsonValue* field(const JsonValue& object, std::string_view key) {
  // Every member is scanned, not just up to the first match, so that a second copy of the key is
  // caught.
  const JsonValue* found = nullptr;
  for (const auto& [name, value] : object.members()) {
    if (name != key) continue;
    if (found) throw RecordError("duplicate field `" + std::string(key) + "`");
    found = &value;
  }
  return found;
}

std::string read_string(const JsonValue& value) {
  if (!value.is_string()) wrong_type(value, "a string");
  return value.as_string();
}

std::optional<std::string> read_optional_string(const JsonValue* value) {
  // An absent member and an explicit null both read as no value.
  if (!value || value->is_null()) return std::nullopt;
  return read_string(*value);
}

bool read_bool(const JsonValue& value) {
  if (!value.is_bool()) wrong_type(value, "a boolean");
  return value.as_bool();
}

std::vector<std::string> read_strings(const JsonValue& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : value.items()) out.push_back(read_string(item));
  return out;
}

// One malformed filter fails the whole list with that filter's reason.
std::vector<Filter> read_filters(const JsonValue& value) {
  if (!value.is_array()) wrong_type(value, "a sequence");
  std::vector<Filter> out;
  for (const auto& item : value.items()) out.push_back(read_filter(item));
  return out;
}

const JsonValue& required(const JsonValue& object, std::string_view key) {
  const JsonValue* value = field(object, key);
  if (!value) throw RecordError("missing field `" + std::string(key) + "`");
  return *value;
}

DialogOpts take_opts(CommandCall& call) {
  // A RecordError's reason is passed to call.invalid under the argument name "opts".
  const JsonValue& value = call.required_value("opts");
  try {
    return read_dialog_opts(value);
  } catch (const RecordError& e) {
    call.invalid("opts", e.what());
  }
}

// Waits for a dialog on the blocking pool; a job that fails gives the runtime's text.
template <class T, class F>
Result<T> run_dialog(CommandCall& call, F job) {
  // The job runs on the runtime's blocking pool; await_job either fills the answer or the failure
  // text, which then becomes the command's failure.
  auto future = call.app().runtime().blocking(std::move(job));
  T answer;
  std::string failure;
  if (!await_job(future, answer, failure)) return fail(failure);
  return answer;
}

// Nothing for a cancel and also for an entry that is not an absolute POSIX path, so both reply
// null.
std::optional<std::string> local_path(const std::optional<std::string>& entry) {
  if (!entry) return std::nullopt;
  auto paths = picked_file_paths({*entry});
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

}  // namespace

// Accepts {"name":"Images","extensions":["png"]} or the two-element form ["Images",["png"]]; a
// three-element array or a string throws.
Filter read_filter(const JsonValue& value) {
  Filter filter;
  if (value.is_object()) {
    filter.name = read_string(required(value, "name"));
    filter.extensions = read_strings(required(value, "extensions"));
    return filter;
  }
  if (value.is_array()) {
    if (value.items().size() != 2) {
      throw RecordError("invalid length " + std::to_string(value.items().size()) +
                        ", expected struct Filter with 2 elements");
    }
    filter.name = read_string(value.items()[0]);
    filter.extensions = read_strings(value.items()[1]);
    return filter;
  }
  wrong_type(value, "struct Filter");
}

// In the object form every key is optional and keeps its default. The array form is positional:
// [true] sets only multiple, and [true,[],null] also leaves the title empty.
DialogOpts read_dialog_opts(const JsonValue& value) {
  DialogOpts opts;
  if (value.is_object()) {
    if (const JsonValue* multiple = field(value, "multiple")) opts.multiple = read_bool(*multiple);
    if (const JsonValue* filters = field(value, "filters")) opts.filters = read_filters(*filters);
    opts.title = read_optional_string(field(value, "title"));
    opts.default_path = read_optional_string(field(value, "defaultPath"));
    return opts;
  }
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() > 4) {
      throw RecordError("invalid length " + std::to_string(items.size()) +
                        ", expected struct DialogOpts with at most 4 elements");
    }
    if (items.size() > 0) opts.multiple = read_bool(items[0]);
    if (items.size() > 1) opts.filters = read_filters(items[1]);
    if (items.size() > 2) opts.title = read_optional_string(&items[2]);
    if (items.size() > 3) opts.default_path = read_optional_string(&items[3]);
    return opts;
  }
  wrong_type(value, "struct DialogOpts");
}

DialogRequest build_file_dialog(WindowPtr window, const DialogOpts& opts) {
  DialogRequest request;
  request.parent = std::move(window);
  for (const auto& filter : opts.filters) {
    DialogFilter cleaned{filter.name, {}};
    for (const auto& extension : filter.extensions) {
      // Leading dots are stripped: ".png" becomes "png" and "..tar.gz" becomes "tar.gz"; an
      // extension that is all dots, or empty, is dropped.
      std::size_t start = extension.find_first_not_of('.');
      if (start == std::string::npos) continue;
      cleaned.extensions.push_back(extension.substr(start));
    }
    // A filter whose extensions were all dropped is left out rather than shown with nothing to
    // match.
    if (!cleaned.extensions.empty()) request.filters.push_back(std::move(cleaned));
  }
  // The default path is not used here; only the save dialog turns it into a start folder and a
  // name.
  request.title = opts.title;
  return request;
}

std::vector<std::string> picked_file_paths(const std::vector<std::string>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) {
    // The dialogs answer local paths; anything else (a URL, an empty entry) has none.
    if (is_absolute_path(entry, PathStyle::Posix)) paths.push_back(entry);
  }
  return paths;
}

CommandResult cmd_ov_open_dialog(CommandCall& call) {
  call.window();
  auto& grants = call.state<Grants>("grants");
  DialogOpts opts = take_opts(call);
  DialogRequest request = build_file_dialog(call.raw().window, opts);
  Dialogs& dialogs = call.app().dialogs();
  const bool multiple = opts.multiple;
  auto picked = run_dialog<std::optional<std::vector<std::string>>>(
      call, [&dialogs, request = std::move(request), multiple] {
        return dialogs.pick_files(request, multiple);
      });
  if (!picked) return fail(picked.error());
  if (!*picked) return reply_null();
  std::vector<std::string> entries = std::move(**picked);
  // Without multiple, only the first entry is kept, even when the dialog returned more.
  if (!multiple && entries.size() > 1) entries.resize(1);
  auto paths = picked_file_paths(entries);
  if (paths.empty()) return reply_null();
  // Opening a .ovsheets file also grants its parent folder through grant_opened_file.
  for (const auto& path : paths) grant_opened_file(grants, path);
  return Reply::json_text(json_string_array(paths));
}

CommandResult cmd_ov_save_dialog(CommandCall& call) {
  call.window();
  auto& grants = call.state<Grants>("grants");
  DialogOpts opts = take_opts(call);
  DialogRequest request = build_file_dialog(call.raw().window, opts);
  // For "/home/u/a.txt", the name "a.txt" is always suggested, but the start folder "/home/u" is
  // used only when that path is already granted.
  if (opts.default_path && !opts.default_path->empty()) {
    const std::string& wanted = *opts.default_path;
    // Only a granted path may reveal its folder.
    if (is_absolute_path(wanted, PathStyle::Posix) && is_granted(grants, wanted)) {
      auto parent = path_parent(wanted, PathStyle::Posix);
      if (parent && !parent->empty()) request.start_folder = *parent;
    }
    if (auto name = path_file_name(wanted, PathStyle::Posix)) request.suggested_name = *name;
  }
  Dialogs& dialogs = call.app().dialogs();
  auto chosen = run_dialog<std::optional<std::string>>(
      call, [&dialogs, request = std::move(request)] { return dialogs.save_file(request); });
  if (!chosen) return fail(chosen.error());
  auto path = local_path(*chosen);
  if (!path) return reply_null();
  // Only the chosen file is granted, not its folder.
  grant_file(grants, *path);
  return Reply::json_text(json_string(*path));
}

CommandResult cmd_ov_open_folder_dialog(CommandCall& call) {
  call.window();
  auto& grants = call.state<Grants>("grants");
  DialogOpts opts = take_opts(call);
  DialogRequest request = build_file_dialog(call.raw().window, opts);
  Dialogs& dialogs = call.app().dialogs();
  auto chosen = run_dialog<std::optional<std::string>>(
      call, [&dialogs, request = std::move(request)] { return dialogs.pick_folder(request); });
  if (!chosen) return fail(chosen.error());
  auto path = local_path(*chosen);
  if (!path) return reply_null();
  // A folder grant covers every path beneath it in is_granted.
  grant_folder(grants, *path);
  return Reply::json_text(json_string(*path));
}

}  // namespace ov
