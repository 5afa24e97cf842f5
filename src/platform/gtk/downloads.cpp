#include "platform/gtk/downloads.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"

namespace ov::gui {
namespace {

struct DownloadState {
  ShellApp* app;
  std::weak_ptr<ShellWindow> window;
  std::string destination;
  bool proceeding = false;
};

void drop_state(gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); }

std::string url_of(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

std::string proposed_destination(const char* suggested) {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) folder = g_get_home_dir();
  // Only a final name of the server's suggestion counts: no folder of its choosing.
  g_autofree char* name = g_path_get_basename(suggested && *suggested ? suggested : "download");
  std::string file = name;
  if (file.empty() || file == "." || file == ".." || file == "/") file = "download";
  g_autofree char* path = g_build_filename(folder, file.c_str(), nullptr);
  return path;
}

gboolean on_decide_destination(WebKitDownload* download, char* suggested, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  std::shared_ptr<ShellWindow> window = state.window.lock();
  if (!window || !window->alive()) {
    // Nobody to ask: nothing is written without a person's say.
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto& hook = window->hooks().download;
  if (!hook) return FALSE;  // the web view's own default
  DownloadEvent event{DownloadEvent::Kind::Requested, url_of(download),
                      proposed_destination(suggested)};
  if (!hook(*window, event) || event.destination.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  g_autofree char* uri = g_filename_to_uri(event.destination.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state.destination = event.destination;
  state.proceeding = true;
  // The person has confirmed the name, overwriting included.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->proceeding = false;
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  if (!state.proceeding) return;
  std::shared_ptr<ShellWindow> window = state.window.lock();
  if (!window || !window->alive() || !window->hooks().download) return;
  DownloadEvent event{DownloadEvent::Kind::Finished, url_of(download), state.destination};
  window->hooks().download(*window, event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  auto* state =
      new DownloadState{&app, app.find_by_view(webkit_download_get_web_view(download)), {}, false};
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), state,
                        drop_state, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

void connect_downloads(ShellApp& app) {
  g_signal_connect(webkit_web_context_get_default(), "download-started",
                   G_CALLBACK(on_download_started), &app);
}

}  // namespace ov::gui
