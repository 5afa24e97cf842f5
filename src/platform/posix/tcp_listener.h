// A TCP listener on the IPv4 loopback address.
#pragma once

#include <cstdint>
#include <optional>

namespace ov {

// A socket bound to 127.0.0.1:`port` and listening with `backlog`, close-on-exec; the caller
// owns it. Nothing when the port cannot be bound or listened on, whatever the reason.
std::optional<int> listen_on_loopback(std::uint16_t port, int backlog);

}  // namespace ov
