// What app windows tell the hub page, and the event handler every app window carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/window.h"

namespace ov {

// Hands the hub page a window event ({"id":label,"type":type}); nothing when the hub is gone.
void notify_hub(App& app, std::string_view type, const std::string& label);

// Unminimizes, shows and focuses the window; only a failure to focus is reported.
Status bring_to_front(Window& window);

// An app window's event: remembers its place and tells the hub when it gains focus or goes.
// The window is held weakly, since the handler lives inside the window itself.
void on_suite_window_event(const std::weak_ptr<Window>& window, App& app, const std::string& app_id,
                           const std::string& label, const WindowEvent& event);

}  // namespace ov
