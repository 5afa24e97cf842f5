/*
 * Implements the suite's window commands: listing the app windows, focusing one of them or the
 * hub, closing the calling window and switching its full screen. The list and focus commands read
 * the Suite state and fail with an "off:" reason when the program is not the suite. Closing and
 * full screen act only on the calling window. The window list reaches the page as JSON text built
 * by hand, with the members in a fixed order.
 */
#include "windows/commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "windows/hub.h"
#include "windows/suite.h"

namespace ov {
namespace {

struct SuiteWindowInfo {
  std::string id;
  std::string app;
  std::string title;
  bool focused = false;
};

std::string json_string(const std::string& text) {
  // The replace handler turns invalid UTF-8 in a title into replacement characters instead of
  // throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fixed record: members in declared order.
std::string window_list_json(const std::vector<SuiteWindowInfo>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (i) out += ',';
    out += "{\"id\":" + json_string(entry.id) + ",\"app\":" + json_string(entry.app) +
           ",\"title\":" + json_string(entry.title) +
           ",\"focused\":" + (entry.focused ? "true" : "false") + "}";
  }
  out += "]";
  return out;
}

}  // namespace

CommandResult cmd_ov_windows_list(CommandCall& call) {
  App& app = call.app();
  Suite& suite = call.state<Suite>("suite");
  if (!suite.suite) return fail("off: not the suite");
  std::vector<SuiteWindowInfo> entries;
  for (const auto& window : app.windows()) {
    auto app_id = app_id_of_label(window->label());
    // Windows whose label yields no app id are left out of the list.
    if (!app_id) continue;
    auto title = window->title();
    auto focused = window->is_focused();
    entries.push_back(
        {window->label(), *app_id, title ? *title : std::string(), focused ? *focused : false});
  }
  // A window labelled "main" sorts first. The rest sort by label bytes, so "app-notes-10" lands
  // before "app-notes-2".
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    bool a_hub = a.id == "main";
    bool b_hub = b.id == "main";
    if (a_hub != b_hub) return a_hub;
    return a.id < b.id;
  });
  return Reply::json_text(window_list_json(entries));
}

CommandResult cmd_ov_windows_focus(CommandCall& call) {
  App& app = call.app();
  Suite& suite = call.state<Suite>("suite");
  std::string id = call.string_arg("id");
  if (!suite.suite) return fail("off: not the suite");
  // Only labels that yield an app id can be focused here; the hub is reached through
  // cmd_ov_windows_focus_hub.
  if (!app_id_of_label(id)) return fail("unknown window");
  WindowPtr window = app.window(id);
  if (!window) return fail("unknown window");
  if (auto status = bring_to_front(*window); !status) return fail(status.error());
  return reply_null();
}

CommandResult cmd_ov_windows_focus_hub(CommandCall& call) {
  App& app = call.app();
  Suite& suite = call.state<Suite>("suite");
  if (!suite.suite) return fail("off: not the suite");
  WindowPtr hub = app.window("main");
  if (!hub) return fail("no hub");
  if (auto status = bring_to_front(*hub); !status) return fail(status.error());
  return reply_null();
}

CommandResult cmd_ov_close_window(CommandCall& call) {
  Window& window = call.window();
  const std::string& label = window.label();
  // Any other window ignores the request and still gets a null reply.
  if (label == "account" || label.starts_with("app-")) (void)window.close();
  return reply_null();
}

CommandResult cmd_ov_set_fullscreen(CommandCall& call) {
  Window& window = call.window();
  bool on = call.bool_arg("on");
  auto current = window.is_fullscreen();
  // When the current state is unknown, only a request to turn full screen on is applied.
  if (current ? *current != on : on) (void)window.set_fullscreen(on);
  return reply_null();
}

}  // namespace ov
