// Downloads: the window whose web view (popups included) started one asks its download hook
// where it goes, and hears when it has finished.
#pragma once

namespace ov::gui {

class ShellApp;

void connect_downloads(ShellApp& app);

}  // namespace ov::gui
