// Text helpers shared across the shell: UTF-8 checks, percent-decoding, ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view text);

// Decodes every %XX; nothing when a percent sign is not followed by two hex digits. A plus
// sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace ov
