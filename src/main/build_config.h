// Values fixed when the program is built; none of them is read at run time.
#pragma once

#include <string_view>

#include "platform/shell.h"

namespace ov {

inline constexpr std::string_view k_package_name = "orvane-desktop";
inline constexpr std::string_view k_package_description =
    "Orvane desktop shell: one app's browser edition in a system webview window (WebView2 on "
    "Windows)";

// "Tessaly" unless the build names another product.
std::string_view product_name();
// The shell's own version, a semantic version ("0.4.0").
std::string_view shell_version();
// Reverse-domain identifier naming the per-user folders and the credential-store service.
std::string_view app_identifier();
// The account website: "https://" and its host name.
std::string_view account_site();
// The four characters every user token of the account website begins with.
std::string_view account_token_prefix();

// The window shell's context: the values above and the embedded icon PNGs. Runs once at start,
// on the context thread; a version or identifier of the wrong form stops the program (fatal).
BuildContext generated_context();

}  // namespace ov
