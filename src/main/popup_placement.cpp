/*
 * Decides whether a window can still be grabbed on some monitor and, when it cannot, where to move
 * it. reachable_on_some_monitor intersects the window with each monitor's rectangle.
 * popup_placement returns nothing when an overlap of at least 64 by 32 exists or when there is no
 * target monitor. Otherwise it shrinks the window to fit the target and centres it there.
 */
#include "main/popup_placement.h"

#include <algorithm>
#include <cstdint>

namespace ov {
namespace {

// Window arithmetic wraps like 32-bit registers do, so absurd coordinates cannot trap.
std::int32_t wrap_add(std::int32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

constexpr std::int32_t kMinVisibleWidth = 64;
constexpr std::int32_t kMinVisibleHeight = 32;

}  // namespace

bool reachable_on_some_monitor(PhysicalPosition position, PhysicalSize size,
                               const std::vector<Monitor>& monitors) {
  for (const Monitor& monitor : monitors) {
    // The overlap is the nearer right edge minus the farther left edge; disjoint rectangles give a
    // negative value and fail the test. Example: a window at x 1900 that is 800 wide, on a monitor
    // spanning 0 to 1920, overlaps by 20, under 64.
    std::int32_t overlap_width =
        wrap_sub(std::min(wrap_add(position.x, size.width),
                          wrap_add(monitor.position.x, monitor.size.width)),
                 std::max(position.x, monitor.position.x));
    std::int32_t overlap_height =
        wrap_sub(std::min(wrap_add(position.y, size.height),
                          wrap_add(monitor.position.y, monitor.size.height)),
                 std::max(position.y, monitor.position.y));
    if (overlap_width >= kMinVisibleWidth && overlap_height >= kMinVisibleHeight) return true;
  }
  return false;
}

std::optional<PopupMove> popup_placement(PhysicalPosition position, PhysicalSize size,
                                         const std::vector<Monitor>& monitors,
                                         const std::optional<Monitor>& target) {
  // With an empty monitor list nothing is reachable, so the window moves to the target whenever
  // one is given.
  if (reachable_on_some_monitor(position, size, monitors) || !target) return std::nullopt;
  PhysicalSize fitted{std::min(size.width, target->size.width),
                      std::min(size.height, target->size.height)};
  // Example: an 800×600 window on a 1920×1080 target at the origin lands at (560, 240).
  PhysicalPosition centred{wrap_add(target->position.x, (target->size.width - fitted.width) / 2),
                           wrap_add(target->position.y, (target->size.height - fitted.height) / 2)};
  return PopupMove{fitted, centred};
}

}  // namespace ov
