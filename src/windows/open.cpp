/*
 * Handles the hub's request to open an app window. cmd_ov_windows_open reads the args from an
 * object or an array and checks that the suite is on, that the hub asked, and that the app id is
 * well formed with a start page under the suite root. It also checks that the search text is
 * acceptable and that every path is granted. It then takes a new label number and parks the paths
 * in Suite::pending_launch for the new window to collect. It restores the app's remembered place
 * against the current monitors, builds the window from the shared app-window spec, and attaches
 * the suite event handler before telling the hub.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "files/grants.h"
#include "protocol/app_path.h"
#include "protocol/start_url.h"
#include "windows/app_window.h"
#include "windows/commands.h"
#include "windows/hub.h"
#include "windows/open_args.h"
#include "windows/suite.h"

namespace ov {
namespace {

constexpr std::string_view kFields[] = {"app", "paths", "search"};

std::string read_string(const JsonValue& value) {
  if (!value.is_string()) {
    throw RecordError(std::string("invalid type: ") + value.type_description() +
                      ", expected a string");
  }
  return value.as_string();
}

std::vector<std::string> read_paths(const JsonValue& value) {
  if (!value.is_array()) {
    throw RecordError(std::string("invalid type: ") + value.type_description() +
                      ", expected a sequence");
  }
  std::vector<std::string> paths;
  for (const auto& item : value.items()) paths.push_back(read_string(item));
  return paths;
}

OpenArgs read_open_args_object(const JsonValue& value) {
  // The slots follow kFields' order: 0 is app, 1 is paths, 2 is search.
  const JsonValue* fields[3] = {};
  for (const auto& [key, member] : value.members()) {
    auto it = std::find(std::begin(kFields), std::end(kFields), key);
    // Members other than the three known ones are ignored.
    if (it == std::end(kFields)) continue;
    auto& slot = fields[it - std::begin(kFields)];
    // A known key seen twice is rejected rather than letting the later value win.
    if (slot) throw RecordError("duplicate field `" + key + "`");
    slot = &member;
  }
  if (!fields[0]) throw RecordError("missing field `app`");
  OpenArgs args;
  args.app = read_string(*fields[0]);
  if (fields[1]) args.paths = read_paths(*fields[1]);
  if (fields[2]) args.search = read_string(*fields[2]);
  return args;
}

OpenArgs read_open_args_array(const JsonValue& value) {
  const auto& items = value.items();
  // The array takes 1 to 3 items: ["notes"] gives no paths and no search, while ["notes", [],
  // "?q"] fills all three.
  if (items.empty()) {
    throw RecordError("invalid length 0, expected struct OpenArgs with 3 elements");
  }
  if (items.size() > 3) {
    throw RecordError("invalid length " + std::to_string(items.size()) +
                      ", expected fewer elements in array");
  }
  OpenArgs args;
  args.app = read_string(items[0]);
  if (items.size() > 1) args.paths = read_paths(items[1]);
  if (items.size() > 2) args.search = read_string(items[2]);
  return args;
}

struct Geometry {
  LogicalSize inner_size;
  std::optional<PhysicalPosition> outer_position;
  bool maximized = true;
};

Geometry window_geometry(const std::optional<Place>& place) {
  // With nothing remembered, the window opens at 1440 by 900 logical units, maximized, wherever
  // the system places it.
  if (!place) return Geometry{{1440, 900}, std::nullopt, true};
  // A remembered size below the minimum is grown, so 800 by 500 becomes 960 by 600.
  return Geometry{{static_cast<double>(std::max<std::uint32_t>(place->w, 960)),
                   static_cast<double>(std::max<std::uint32_t>(place->h, 600))},
                  PhysicalPosition{place->x, place->y},
                  place->maximized};
}

}  // namespace

OpenArgs read_open_args(const JsonValue& value) {
  if (value.is_object()) return read_open_args_object(value);
  if (value.is_array()) return read_open_args_array(value);
  throw RecordError(std::string("invalid type: ") + value.type_description() +
                    ", expected struct OpenArgs");
}

bool is_valid_app_id(std::string_view app) {
  // Only a-z and 0-9 pass, so an id cannot hold '/' or '.' and the start page stays inside
  // apps/<id>/. An id such as "../x" is refused.
  if (app.empty() || app.size() > 32 || app == kHubAppId) return false;
  return std::all_of(app.begin(), app.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool is_valid_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > 512 || search.front() != '?') return false;
  return std::all_of(search.begin(), search.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // The range 0x21 to 0x7E leaves out spaces and control bytes. '#' is refused because it would
    // begin a fragment once the text is appended to the URL.
    return byte >= 0x21 && byte <= 0x7E && c != '#' && c != '\\';
  });
}

CommandResult cmd_ov_windows_open(CommandCall& call) {
  App& app = call.app();
  Window& caller = call.window();
  Suite& suite = call.state<Suite>("suite");
  Grants& grants = call.state<Grants>("grants");
  OpenArgs args;
  try {
    args = read_open_args(call.required_value("args"));
  } catch (const RecordError& e) {
    call.invalid("args", e.what());
  }

  if (!suite.suite) return fail("off: not the suite");
  // Only the hub window, labelled "main", may open app windows.
  if (caller.label() != "main") return fail("not_allowed: only the hub opens windows");
  if (!is_valid_app_id(args.app)) return fail("unknown app");
  const std::string start_page = "apps/" + args.app + "/index.html";
  if (!resolve_app_path(suite.root, "/" + start_page)) return fail("unknown app " + args.app);
  if (!is_valid_search(args.search)) return fail("bad search");
  for (const auto& path : args.paths) {
    // One missing grant fails the whole request before any state is changed.
    if (!is_granted(grants, path)) return fail("not_allowed: " + path);
  }

  // From here on the number is used up, whatever follows.
  const std::uint32_t number = suite.next_window.fetch_add(1);
  // For app "notes" and number 3 this gives "app-notes-3", which keys pending_launch and the
  // window's events.
  const std::string label = "app-" + args.app + "-" + std::to_string(number);

  // The paths are granted and parked before the window exists, so they are already in place
  // however soon its page asks for its launch files.
  if (!args.paths.empty()) {
    for (const auto& path : args.paths) grant_opened_file(grants, path);
    std::lock_guard lock(suite.pending_launch_mutex);
    suite.pending_launch[label] = args.paths;
  }

  const std::string url = start_url(start_page) + args.search;

  auto listed = app.monitors();
  std::vector<Monitor> monitors = listed ? std::move(*listed) : std::vector<Monitor>{};
  std::optional<Place> place;
  {
    std::lock_guard lock(suite.places_mutex);
    auto it = suite.places.find(args.app);
    if (it != suite.places.end()) place = visible_place(it->second, monitors);
  }

  // The app id serves as the window's first title until the page sets a non-empty title of its
  // own.
  WindowSpec window_spec = build_app_window(app, label, url, args.app);
  Geometry geometry = window_geometry(place);
  window_spec.inner_size = geometry.inner_size;
  window_spec.outer_position = geometry.outer_position;
  window_spec.maximized = geometry.maximized;

  auto built = app.build_window(std::move(window_spec));
  if (!built) {
    if (!args.paths.empty()) {
      // No window will take these paths; a later window of the same label must not find them.
      std::lock_guard lock(suite.pending_launch_mutex);
      suite.pending_launch.erase(label);
    }
    return fail(built.error());
  }
  WindowPtr window = *built;
  std::weak_ptr<Window> weak = window;
  window->on_event([weak, &app, app_id = args.app, label](const WindowEvent& event) {
    on_suite_window_event(weak, app, app_id, label, event);
  });

  // The hub hears "opened" only after the event handler is attached.
  notify_hub(app, "opened", label);
  nlohmann::json reply = {{"id", label}};
  return Reply::json_text(reply.dump());
}

}  // namespace ov
