// Where a popup goes when the position its page asked for leaves it out of reach.
#pragma once

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace ov {

struct PopupMove {
  PhysicalSize size;
  PhysicalPosition position;
};

// True when the rectangle shows at least 64 x 32 physical pixels on one of the monitors.
bool reachable_on_some_monitor(PhysicalPosition position, PhysicalSize size,
                               const std::vector<Monitor>& monitors);

// Nothing when the popup can stay; else its new size and outer position, shrunk to and
// centred on `target`.
std::optional<PopupMove> popup_placement(PhysicalPosition position, PhysicalSize size,
                                         const std::vector<Monitor>& monitors,
                                         const std::optional<Monitor>& target);

}  // namespace ov
