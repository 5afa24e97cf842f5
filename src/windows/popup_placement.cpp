/*
 * Decides where a popup goes when the place it asked for is out of reach on every monitor: it is
 * shrunk to fit the target monitor and centred on it.
 */
#include "windows/popup_placement.h"

#include <algorithm>
#include <cstdint>

#include "windows/suite.h"

namespace ov {
namespace {

// Adds in 64 bits before narrowing, so a negative origin works: -1920 plus a step of 560 gives
// -1360.
std::int32_t offset(std::int32_t origin, std::uint32_t step) {
  return static_cast<std::int32_t>(static_cast<std::int64_t>(origin) + step);
}

}  // namespace

// Popups and app windows share one rule for being within reach.
bool reachable_on_some_monitor(PhysicalPosition position, PhysicalSize size,
                               const std::vector<Monitor>& monitors) {
  return visible_place(Place{position.x, position.y, size.width, size.height, false}, monitors)
      .has_value();
}

std::optional<PopupMove> popup_placement(PhysicalPosition position, PhysicalSize size,
                                         const std::vector<Monitor>& monitors,
                                         const std::optional<Monitor>& target) {
  if (reachable_on_some_monitor(position, size, monitors) || !target) return std::nullopt;
  PhysicalSize fitted{std::min(size.width, target->size.width),
                      std::min(size.height, target->size.height)};
  // fitted is never larger than the target, so the halves cannot go below zero: an 800-wide popup
  // on a 1920-wide target sits 560 from the target's left edge.
  PhysicalPosition centred{offset(target->position.x, (target->size.width - fitted.width) / 2),
                           offset(target->position.y, (target->size.height - fitted.height) / 2)};
  return PopupMove{fitted, centred};
}

}  // namespace ov
