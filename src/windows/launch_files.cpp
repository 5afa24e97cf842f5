// The launch files a page asks for: the main page's wait in Launch, an app window's in the
// suite's table of files handed over by the hub.
#include "files/launch.h"
#include "files/path_text.h"
#include "windows/commands.h"
#include "windows/suite.h"

namespace ov {

CommandResult cmd_ov_launch_files(CommandCall& call) {
  Window& window = call.window();
  auto& suite = call.state<Suite>("suite");
  auto& launch = call.state<Launch>("launch");
  std::vector<std::string> paths;
  if (window.label() == "main") {
    {
      std::lock_guard lock(launch.ready_mutex);
      launch.ready = true;
    }
    std::lock_guard lock(launch.pending_mutex);
    paths.swap(launch.pending);
  } else {
    std::lock_guard lock(suite.pending_launch_mutex);
    auto entry = suite.pending_launch.find(window.label());
    if (entry != suite.pending_launch.end()) {
      paths = std::move(entry->second);
      suite.pending_launch.erase(entry);
    }
  }
  return Reply::json_text(json_string_array(paths));
}

}  // namespace ov
