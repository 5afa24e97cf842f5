// Windows a page opens (window.open, target="_blank"): WebKit makes the new web view first and
// tells its size and place only when it is ready to be shown; the opener's new-window hook then
// builds the popup around that view, or refuses it.
#pragma once

namespace ov::gui {

class ShellWindow;

void connect_new_window_hook(ShellWindow& opener);

}  // namespace ov::gui
