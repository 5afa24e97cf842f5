#include "platform/gtk/web_context.h"

#include <glib.h>

#include <filesystem>

namespace ov::gui {

WebKitWebContext* new_shell_web_context(const std::string& app_id) {
  // Named here rather than left to WebKit, whose own choice follows the program's name.
  std::string data = (std::filesystem::path(g_get_user_data_dir()) / app_id).string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / app_id).string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                   "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace ov::gui
