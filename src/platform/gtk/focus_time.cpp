// Apart from the window code: the X11 header's macros (Status, None...) would clash with it.
#include "platform/gtk/focus_time.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace ov::gui {

guint32 focus_time(GtkWindow* window) {
  const guint32 event_time = gtk_get_current_event_time();
  if (event_time != GDK_CURRENT_TIME) return event_time;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) {
    // The time comes back as a change of a property of the window, which it must listen for.
    gdk_window_set_events(
        gdk, static_cast<GdkEventMask>(gdk_window_get_events(gdk) | GDK_PROPERTY_CHANGE_MASK));
    return gdk_x11_get_server_time(gdk);
  }
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace ov::gui
