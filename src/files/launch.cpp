// Stub: replaced by the real implementation.
#include "files/launch.h"
namespace ov {
std::vector<std::string> launch_files_from_args(const std::vector<std::string>&, const std::filesystem::path&) { return {}; }
}  // namespace ov
