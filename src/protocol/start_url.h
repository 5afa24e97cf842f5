// Addresses of the shell's own pages.
#pragma once

#include <string>
#include <string_view>

namespace ov {

inline constexpr std::string_view kAppScheme = "orvane";
// The origin pages are served from (the web view serves custom schemes as scheme://host/).
inline constexpr std::string_view kAppOrigin = "orvane://localhost";

// Absolute URL of a page, given as a relative reference ("index.html", "apps/x/index.html?q").
std::string start_url(std::string_view relative);

}  // namespace ov
