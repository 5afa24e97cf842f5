// Mapping URL paths of the app scheme to files of the app folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"

namespace ov {

// The existing regular file inside `root` that the URL path (percent-encoded) names, or
// nothing. Refuses anything that could leave the folder or name a device.
std::optional<std::filesystem::path> resolve_app_path(const std::filesystem::path& root,
                                                      std::string_view url_path);

// Content-Type for a served file, by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

namespace protocol {

// The whole content of a regular file (links followed), or nothing when it cannot be opened,
// is not a regular file, or cannot be read. Never blocks on pipes or devices.
using ov::read_regular_file;

}  // namespace protocol
}  // namespace ov
