#include "files/launch.h"

#include <sys/stat.h>

#include "files/commands.h"
#include "files/grants.h"
#include "files/path_text.h"
#include "windows/suite.h"

namespace ov {

std::vector<std::string> launch_files_from_args(const std::vector<std::string>& args,
                                                const std::filesystem::path& working_folder) {
  std::vector<std::string> files;
  for (const auto& arg : args) {
    if (!arg.empty() && arg.front() == '-') continue;  // an option
    std::string path = is_absolute_path(arg, PathStyle::Posix)
                           ? arg
                           : (working_folder / std::filesystem::path(arg)).native();
    // A relative result (unknown working folder) or one that climbs with `..` has no key.
    if (!grant_key(path)) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back(std::move(path));
  }
  return files;
}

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
