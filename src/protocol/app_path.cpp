// Stub: replaced by the real implementation.
#include "protocol/app_path.h"
namespace ov {
std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path&, std::string_view) { return std::nullopt; }
std::string_view content_type_for(const std::filesystem::path&) { return "application/octet-stream"; }
}  // namespace ov
