// The window-state store's file: `.window-state.json` in the configuration folder, one JSON
// object keyed by window label. The store restores from it and setup asks it whether it knows
// the main window; both read it here, so they never disagree about a file.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/json_value.h"

namespace ov {

inline constexpr char kWindowStateFileName[] = ".window-state.json";

// The file's object, or nothing when the file is missing, unreadable, not a regular file, not
// strict JSON (a byte-order mark included) or not an object.
std::optional<JsonValue> read_window_state_file(const std::filesystem::path& file);

}  // namespace ov
