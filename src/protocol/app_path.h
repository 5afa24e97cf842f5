// Mapping URL paths of the app scheme to files of the app folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ov {

// The existing regular file inside `root` that the URL path (percent-encoded) names, or
// nothing. Refuses anything that could leave the folder or name a device.
std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path& root,
                                                      std::string_view url_path);

// Content-Type for a served file, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace ov
