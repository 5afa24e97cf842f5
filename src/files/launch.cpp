#include "files/launch.h"

#include <sys/stat.h>

#include "files/grants.h"
#include "files/path_text.h"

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

}  // namespace ov
