// The program's icon for every window.
#pragma once

#include <string_view>
#include <vector>

namespace ov::gui {

// Decodes the PNG images and makes them the default icon list; images that do not decode are
// skipped, and with none left windows go without an icon.
void install_default_icon(const std::vector<std::string_view>& pngs);

}  // namespace ov::gui
