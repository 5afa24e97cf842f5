// The time a request for the keyboard focus carries.
#pragma once

#include <gtk/gtk.h>

namespace ov::gui {

// The time of the event being handled, if any; else now by the X server's clock on X11, and
// GDK_CURRENT_TIME elsewhere (Wayland has no server time; GTK makes do there). Without a time
// GTK sends that of the program's last input, which a window manager's focus-stealing rule may
// find older than the person's last input elsewhere, and then refuse.
guint32 focus_time(GtkWindow* window);

}  // namespace ov::gui
