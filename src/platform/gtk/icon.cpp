/*
 * Decodes each PNG given as bytes through a PNG-only pixbuf loader and makes every image that
 * decodes part of GTK's default window icon list.
 */
#include "platform/gtk/icon.h"

#include <gtk/gtk.h>

namespace ov::gui {
namespace {

GdkPixbuf* decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                         png.size(), nullptr);
  // The loader is closed even after a failed write, and a pixbuf is kept only when both the write
  // and the close succeed.
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  if (written && closed) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so this extra reference is what keeps the image alive after the
    // loader is dropped below.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

void install_default_icon(const std::vector<std::string_view>& pngs) {
  GList* icons = nullptr;
  for (std::string_view png : pngs) {
    if (GdkPixbuf* pixbuf = decode_png(png)) icons = g_list_append(icons, pixbuf);
  }
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);
  // The references taken in decode_png are dropped here, once GTK has been given the list.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace ov::gui
