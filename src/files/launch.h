// Launch files: which command-line arguments are files to open, and the main page's waiting list.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/state_registry.h"

namespace ov {

struct Launch {
  std::mutex pending_mutex;
  std::vector<std::string> pending;  // for the main page, in arrival order
  std::mutex ready_mutex;
  bool ready = false;  // the main page has asked; never reset
};

template <>
struct StateName<Launch> {
  static constexpr const char* value = "files::Launch";
};

// The arguments (program name already skipped) that name launch files, resolved against the
// start's working folder, in argument order.
std::vector<std::string> launch_files_from_args(const std::vector<std::string>& args,
                                                const std::filesystem::path& working_folder);

}  // namespace ov
