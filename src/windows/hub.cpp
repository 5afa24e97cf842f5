/*
 * Links suite app windows to the hub page and keeps their remembered places. notify_hub runs a
 * script in the "main" window that calls the page's window-event function, if the page has defined
 * one. on_suite_window_event updates Suite::places under places_mutex as a window moves or
 * resizes. It saves the place through remember_place when the window asks to close and when it is
 * destroyed, and it tells the hub about focus and closing. bring_to_front is shared with the focus
 * commands.
 */
#include "windows/hub.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "windows/suite.h"

namespace ov {

void notify_hub(App& app, std::string_view type, const std::string& label) {
  WindowPtr hub = app.window("main");
  if (!hub) return;
  nlohmann::json event = {{"id", label}, {"type", std::string(type)}};
  // Building the argument as JSON escapes quotes and backslashes in the label before it is pasted
  // into the script text.
  std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  hub->eval("window.__ovDesktopWindows&&window.__ovDesktopWindows(" + text + ")");
}

Status bring_to_front(Window& window) {
  (void)window.unminimize();
  (void)window.show();
  return window.set_focus();
}

void on_suite_window_event(const std::weak_ptr<Window>& window, App& app, const std::string& app_id,
                           const std::string& label, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::Resized:
    case WindowEventKind::Moved: {
      auto live = window.lock();
      if (!live) return;
      if (auto place = window_place(*live)) {
        Suite& suite = app.state().get<Suite>();
        std::lock_guard lock(suite.places_mutex);
        suite.places[app_id] = *place;
      }
      return;
    }
    case WindowEventKind::CloseRequested: {
      auto live = window.lock();
      if (!live) return;
      if (auto place = window_place(*live))
        remember_place(app.state().get<Suite>(), app_id, *place);
      return;
    }
    case WindowEventKind::Destroyed: {
      // The window may already be gone, so the place comes from the last Moved or Resized record
      // rather than from the window. It is copied out so that remember_place runs without
      // places_mutex held.
      Suite& suite = app.state().get<Suite>();
      std::optional<Place> place;
      {
        std::lock_guard lock(suite.places_mutex);
        auto it = suite.places.find(app_id);
        if (it != suite.places.end()) place = it->second;
      }
      if (place) remember_place(suite, app_id, *place);
      {
        std::lock_guard lock(suite.pending_launch_mutex);
        // Launch files this window never collected are dropped along with it.
        suite.pending_launch.erase(label);
      }
      notify_hub(app, "closed", label);
      return;
    }
    case WindowEventKind::FocusGained:
      notify_hub(app, "focus", label);
      return;
    default:
      return;
  }
}

}  // namespace ov
