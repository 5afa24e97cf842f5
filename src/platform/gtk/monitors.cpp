/*
 * Describes GDK monitors in physical pixels: describe_monitor multiplies a monitor's logical
 * geometry by its integer scale factor, and the listing and primary lookups pass it each monitor
 * with its place in the display's list. The lookups start from the default display and answer
 * nothing, false or index 0 when it is missing.
 */
#include "platform/gtk/monitors.h"

#include <algorithm>
#include <string>

namespace ov::gui {
namespace {

// Falls back to 0 when the monitor is not in the list, so such a monitor shares the first
// monitor's index.
int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor, int index) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  // A scale below 1 is taken as 1, so positions and sizes are never zeroed or flipped.
  if (scale < 1) scale = 1;
  Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  // A null or empty model gives a name from the index, e.g. "monitor-2" for index 2.
  out.name = model && *model ? model : "monitor-" + std::to_string(index);
  out.position = PhysicalPosition{geometry.x * scale, geometry.y * scale};
  // Negative extents clamp to 0 before the unsigned cast; a logical width of 1920 at scale 2 gives
  // 3840.
  out.size = PhysicalSize{static_cast<std::uint32_t>(std::max(0, geometry.width) * scale),
                          static_cast<std::uint32_t>(std::max(0, geometry.height) * scale)};
  out.scale_factor = scale;
  return out;
}

std::optional<std::vector<Monitor>> list_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  std::vector<Monitor> monitors;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
      monitors.push_back(describe_monitor(monitor, i));
    }
  }
  return monitors;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a primary monitor, the first one stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return std::nullopt;
  return describe_monitor(monitor, index_of(display, monitor));
}

bool touches_a_monitor(const GdkRectangle& rect) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle geometry;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geometry);
    // Both rectangles are logical, and a null destination makes this only an overlap test.
    if (gdk_rectangle_intersect(&rect, &geometry, nullptr)) return true;
  }
  return false;
}

int monitor_index(GdkMonitor* monitor) {
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  return display ? index_of(display, monitor) : 0;
}

}  // namespace ov::gui
