// The web context of every shell window: website data and caches live in the application
// identifier's own folders, beside the shell's files, so one product keeps its files in one
// place and builds with other identifiers never share them.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace ov::gui {

// A new context whose website data go to $XDG_DATA_HOME/<app_id> and whose caches go to
// $XDG_CACHE_HOME/<app_id>. The caller owns the reference.
WebKitWebContext* new_shell_web_context(const std::string& app_id);

}  // namespace ov::gui
