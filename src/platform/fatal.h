// Internal failures that end the whole process at once (no clean-up runs).
#pragma once

#include <string_view>

namespace ov {

[[noreturn]] void fatal(std::string_view message);

}  // namespace ov
