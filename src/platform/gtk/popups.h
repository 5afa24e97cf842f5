// Windows a page opens (window.open, target="_blank"): WebKit makes the new web view first and
// tells its size and place only when it is ready to be shown; the opener's new-window hook then
// builds the popup around that view, or refuses it.
#pragma once

namespace ov::gui {

class ShellApp;
class ShellWindow;

void connect_new_window_hook(ShellWindow& opener);

// Whether a popup `opener` opened has shown a document of another origin in any of its frames:
// such a document can navigate the opener's top frame through window.opener.
bool has_foreign_popup(const ShellApp& app, const ShellWindow& opener);

// Closes every window `opener` opened, shown or still waiting to be, at once. Popups open no
// windows of their own, so there are no further ones.
void close_popups_of(ShellApp& app, const ShellWindow& opener);

}  // namespace ov::gui
