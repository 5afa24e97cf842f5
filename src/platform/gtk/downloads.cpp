/*
 * Sends every download a web view starts through the download hook of the window that owns that
 * view. connect_downloads listens for the web context's download-started signal. For the app's own
 * scheme, the WebKit download is cancelled, and download_app_file asks the hook for a place, gets
 * the body from the scheme handler, writes it on a runtime task and reports Finished on the main
 * thread. For any other URL, one DownloadState is shared by three handlers: decide-destination
 * asks the hook, failed clears the go-ahead, and finished reports only a download that kept it.
 */
#include "platform/gtk/downloads.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/atomic_file.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/shell_window.h"

namespace ov::gui {
namespace {

// proceeding becomes true only after the hook accepted a usable destination, and on_failed clears
// it again, so on_finished, which WebKit also emits after an error, reports only completed,
// accepted downloads.
struct DownloadState {
  ShellApp* app;
  std::weak_ptr<ShellWindow> window;
  std::string destination;
  bool proceeding = false;
};

// This is the destroy notify of the decide-destination handler, so that handler owns the state.
// The failed and finished handlers only borrow the same pointer.
void drop_state(gpointer data, GClosure*) { delete static_cast<DownloadState*>(data); }

std::string url_of(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// For example, a suggestion of "../x/report.pdf" becomes "report.pdf" in the Downloads folder, and
// a null or empty suggestion becomes "download". The home folder is used when there is no
// Downloads folder.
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

// Every path returns TRUE, so WebKit's own choice of destination never runs.
gboolean on_decide_destination(WebKitDownload* download, char* suggested, gpointer data) {
  auto& state = *static_cast<DownloadState*>(data);
  std::shared_ptr<ShellWindow> window = state.window.lock();
  if (!window || !window->alive()) {
    // Nobody to ask: nothing is written without a person's say.
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto& hook = window->hooks().download;
  if (!hook) {
    // WebKit's default would write into the Downloads folder without asking anyone.
    webkit_download_cancel(download);
    return TRUE;
  }
  DownloadEvent event{DownloadEvent::Kind::Requested, url_of(download),
                      proposed_destination(suggested)};
  // The hook may rewrite event.destination. A false result or an empty destination is a refusal.
  if (!hook(*window, event) || event.destination.empty()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // g_filename_to_uri fails on a relative path, so a destination that is not absolute cancels the
  // download here.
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

// The last segment of the URL's path, decoded; the proposed file name of an app file.
std::string name_in_url(const std::string& url) {
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return "download";
  std::string path = g_uri_get_path(uri);
  std::string last = path.substr(path.rfind('/') + 1);
  g_autofree char* decoded = g_uri_unescape_string(last.c_str(), "/");
  return decoded && *decoded ? decoded : "download";
}

// Written beside the destination and renamed over it, as the file commands write: a failed
// write leaves what was there, and a replaced file keeps its permission bits.
bool save_file(const std::string& destination, const Bytes& body) {
  g_autofree char* folder = g_path_get_dirname(destination.c_str());
  g_autofree char* name = g_path_get_basename(destination.c_str());
  return replace_file_atomically(folder, name, destination, body.data(), body.size()) == 0;
}

void fetch_and_save(ShellApp& app, std::weak_ptr<ShellWindow> weak, std::string url,
                    std::string destination) {
  // The encoded form keeps the path percent-escaped, as it appears in the URL.
  g_autoptr(GUri) uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  std::string path = uri ? g_uri_get_path(uri) : "/";
  if (path.empty()) path = "/";
  SchemeRequest request{"GET", url, path, {}};
  app.options().scheme_handler(
      app, std::move(request), [&app, weak, url, destination](SchemeResponse response) mutable {
        // Any status other than 200 writes nothing and reports nothing.
        if (response.status != 200) return;
        app.runtime().spawn(
            [&app, weak, url, destination, body = std::move(response.body)]() mutable {
              if (!save_file(destination, body)) return;
              // The file is written off the main thread, and the hook is called back on the main
              // thread only while the window still lives.
              post_to_main([weak, url, destination] {
                std::shared_ptr<ShellWindow> window = weak.lock();
                if (!window || !window->alive() || !window->hooks().download) return;
                DownloadEvent event{DownloadEvent::Kind::Finished, url, destination};
                window->hooks().download(*window, event);
              });
            });
      });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& app = *static_cast<ShellApp*>(data);
  std::string url = url_of(download);
  // The hook is asked on a later main-loop turn, and only if the view's window still exists then.
  if (is_app_url(app, url)) {
    // WebKit's downloads cannot load the app's scheme: the file comes from the scheme handler.
    std::weak_ptr<ShellWindow> window = app.find_by_view(webkit_download_get_web_view(download));
    webkit_download_cancel(download);
    post_to_main([&app, window, url] {
      if (auto alive = window.lock()) download_app_file(app, alive, url);
    });
    return;
  }
  // If no window owns the view, window stays empty, and decide-destination cancels the download.
  auto* state =
      new DownloadState{&app, app.find_by_view(webkit_download_get_web_view(download)), {}, false};
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), state,
                        drop_state, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

}  // namespace

bool is_app_url(const ShellApp& app, const std::string& url) {
  std::string prefix = app.app_origin() + "/";
  return url.compare(0, prefix.size(), prefix) == 0;
}

void download_app_file(ShellApp& app, const std::shared_ptr<ShellWindow>& window,
                       const std::string& url) {
  const auto& hook = window->hooks().download;
  // Without a hook nobody chose a place, and nothing is written.
  if (!window->alive() || !hook || !app.options().scheme_handler) return;
  DownloadEvent event{DownloadEvent::Kind::Requested, url,
                      proposed_destination(name_in_url(url).c_str())};
  if (!hook(*window, event) || event.destination.empty()) return;
  // The file is written beside the destination, in its folder, so only absolute paths are
  // accepted.
  if (!g_path_is_absolute(event.destination.c_str())) return;
  fetch_and_save(app, window, url, event.destination);
}

void connect_downloads(ShellApp& app) {
  g_signal_connect(app.web_context(), "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace ov::gui
