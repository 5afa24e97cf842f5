// A bare WebKitGTK window, the baseline of the start-up and navigation-memory figures: it serves
// one folder under a custom scheme (as the shell serves the app's) and loads its index.html,
// with nothing of the shell. A second argument turns WebKit's Navigation API on or off; without
// it the engine's default stands.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static std::string folder;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  std::string file = folder + path;
  if (!g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, length, g_free);
  const char* type = g_str_has_suffix(path.c_str(), ".html") ? "text/html" : "text/javascript";
  webkit_uri_scheme_request_finish(request, stream, length, type);
  g_object_unref(stream);
}

static void set_navigation_api(WebKitSettings* settings, bool on) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, on);
    }
  }
  webkit_feature_list_unref(features);
}

int main(int argc, char** argv) {
  bool names_api = argc >= 3;
  if (argc < 2 || (names_api && g_strcmp0(argv[2], "on") != 0 && g_strcmp0(argv[2], "off") != 0)) {
    g_printerr("usage: bare_webview <folder> [on|off]   (the Navigation API)\n");
    return 2;
  }
  folder = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  if (names_api) {
    set_navigation_api(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                       g_strcmp0(argv[2], "on") == 0);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
