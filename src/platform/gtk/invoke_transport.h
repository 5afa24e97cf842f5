// Page-to-shell invocation over the app scheme. The top frame's invocation object POSTs each
// call to kInvokePath (a path with a colon, which the app's file server never serves) with:
//   x-ov-key: the window's secret   x-ov-cmd: the command name, percent-encoded
//   x-ov-payload: json | bytes      the caller's own headers
// and the JSON text or the raw bytes as the body. A call is refused with 403, and nothing runs,
// when the requesting web view is not a shell window, the secret does not match, or an Origin
// header names another origin. Every other call is answered once with 200 and
//   x-ov-result: json | bytes | error
// and the JSON text, the raw bytes or the error text as the body.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace ov::gui {

class ShellApp;

inline constexpr std::string_view kInvokePath = "/:ov/invoke";

void handle_invoke(ShellApp& app, WebKitURISchemeRequest* request);

}  // namespace ov::gui
