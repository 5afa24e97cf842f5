// Downloads: the window whose web view (popups included) started one asks its download hook
// where it goes, and hears when it has finished.
#pragma once

#include <memory>
#include <string>

namespace ov::gui {

class ShellApp;
class ShellWindow;

void connect_downloads(ShellApp& app);

// Whether the URL is one of the app's own pages or files.
bool is_app_url(const ShellApp& app, const std::string& url);

// Saves a file of the app's own scheme, which WebKit's downloads cannot load: the window's
// hook chooses the place, the scheme handler gives the content.
void download_app_file(ShellApp& app, const std::shared_ptr<ShellWindow>& window,
                       const std::string& url);

}  // namespace ov::gui
