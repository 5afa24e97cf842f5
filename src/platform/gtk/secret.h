// Per-window invocation secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::gui {

// 32 bytes from the system's random generator, as 64 lower-case hex digits; nothing when the
// generator fails.
std::optional<std::string> new_window_secret();

// Compares without an early exit, so timing does not reveal how much of a guess was right.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace ov::gui
