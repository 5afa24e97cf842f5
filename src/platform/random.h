// The system's cryptographic random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ov {

// `count` random bytes from getrandom(2); a generator that cannot be read is fatal.
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace ov
