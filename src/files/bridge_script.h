// The page bridge, `window.orvaneDesktop`, run in the top frame of every shell window.
#pragma once

#include <string_view>

#include "platform/window_spec.h"

namespace ov {

extern const std::string_view kBridgeScript;

// Appends the bridge to a window's top-frame scripts (after the page flags script).
inline void add_bridge_script(WindowSpec& window_spec) {
  window_spec.init_scripts.emplace_back(kBridgeScript);
}

}  // namespace ov
