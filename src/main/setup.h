// The one step that turns a started window shell into a running shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace ov {

// The app folder: `app` beside the program when it has index.html, else ORVANE_DESKTOP_ROOT
// when set, else `app` all the same.
std::filesystem::path find_app_folder(const App& app);

// Whether the window-state file holds an entry for the main window.
bool window_state_has_main(const std::optional<std::filesystem::path>& config_dir);

// `args` are the program's own arguments without the program name.
Status setup_shell(App& app, const std::vector<std::string>& args);

}  // namespace ov
