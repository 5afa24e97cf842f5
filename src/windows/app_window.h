// The builder every app window comes from, and the rules app windows share.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/window_spec.h"

namespace ov {

// An unbuilt window with the flags and bridge scripts, navigation allow-list, popups, title
// follower, download handler and minimum size; the caller adds geometry and builds it.
WindowSpec build_app_window(App& app, const std::string& label, const std::string& url,
                            const std::string& title);

// The navigation allow-list: the app's own origin (the app scheme with the host localhost
// exactly) and about:, blob:, data: addresses.
bool is_app_url(const std::string& url);

}  // namespace ov
