// Monitors in physical pixels (GDK reports logical geometry and a scale factor).
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace ov::gui {

Monitor describe_monitor(GdkMonitor* monitor, int index);
// The monitor's place in the display's list.
int monitor_index(GdkMonitor* monitor);
// Nothing when there is no display.
std::optional<std::vector<Monitor>> list_monitors();
// The primary monitor, else the first one.
std::optional<Monitor> primary_monitor();
// Whether a rectangle in logical units meets any monitor.
bool touches_a_monitor(const GdkRectangle& rect);

}  // namespace ov::gui
