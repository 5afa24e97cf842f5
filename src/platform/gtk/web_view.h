// The web view of a window: its own user content manager (so no window's scripts or secret
// reach another), the page scripts of shell windows, and the hooks the shell asks for.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace ov::gui {

class ShellApp;
class ShellWindow;

// WebKit runs the opener's user scripts in every page opened from it (window.open, target
// "_blank", with or without an opener), whatever content manager the new view was given, and
// their messages reach the opener's handlers. What each web view keeps to itself are its
// settings, so the shell's web views end their user agent with this mark and the shell's
// scripts act only where they see it. The page's world is not enough to read it: an opener can
// make the window it opened claim any user agent before that window's first document, which
// keeps the window. So the mark is read where no page reaches: in the shell's isolated world
// (nav_sentry.js) and in the web-process extension's own, which marks the documents of every
// other view for the scripts of the page's world (invoke_protocol::kPopupGlobal).
inline constexpr std::string_view kShellMarker = " OrvaneShell";

// A new web view with one reference owned by the caller. With scripts (a shell window) the
// invocation script carrying `secret` runs first, then the scripts in order, in the top frame
// of every document of the app's origin only. `related` shares its web process (popups).
WebKitWebView* make_web_view(ShellApp& app, const std::vector<std::string>& init_scripts,
                             const std::string& secret, WebKitWebView* related);

// The invocation script with this window's secret and the app origin filled in.
std::string invocation_script(const std::string& secret, const std::string& origin);

// Navigation, title, close and page-call hooks of a window's web view.
void connect_view_hooks(ShellWindow& window);

}  // namespace ov::gui
