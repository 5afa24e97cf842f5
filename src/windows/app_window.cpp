#include "windows/app_window.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "files/bridge_script.h"
#include "files/downloads.h"
#include "platform/text.h"
#include "protocol/shell_config.h"
#include "windows/popup_placement.h"

namespace ov {
namespace {

constexpr LogicalSize kMinimumInnerSize{960, 600};

// Popup numbers are never reused while the program runs.
std::atomic<std::uint32_t> popup_counter{0};

void on_page_title_changed(Window& window, const std::string& title) {
  if (!title.empty()) (void)window.set_title(title);
}

bool download_hook(App& app, Window& window, DownloadEvent& event) {
  return ask_download_destination(app, window, event);
}

std::optional<Monitor> monitor_for_popups(App& app) {
  if (WindowPtr main = app.window("main")) {
    if (auto monitor = main->current_monitor()) return monitor;
  }
  return app.primary_monitor();
}

// Keeps a popup that landed out of reach on a monitor the person can see.
void place_popup(App& app, Window& popup) {
  auto position = popup.outer_position();
  auto size = popup.outer_size();
  if (!position || !size) return;
  auto monitors = app.monitors();
  auto move = popup_placement(*position, *size, monitors ? *monitors : std::vector<Monitor>{},
                              monitor_for_popups(app));
  if (!move) return;
  (void)popup.set_inner_size(move->size);
  (void)popup.set_outer_position(move->position);
}

bool is_file_url(const std::string& url) {
  auto colon = url.find(':');
  return colon != std::string::npos && equals_ignoring_ascii_case(url.substr(0, colon), "file");
}

// An address the app's windows do not show goes to the system's handler for it, but only when
// the app's own page asked (never a frame in it or another window's page), and a local file
// only on the person's click or key press: no page starts a local program by itself.
void hand_to_system_opener(App& app, const NavigationRequest& request) {
  if (!request.from_app_page) return;
  if (is_file_url(request.url) && !request.user_gesture) return;
  (void)app.open_url(request.url);
}

WindowPtr on_new_window_request(App& app, const std::string& opener_title, Window& opener,
                                const NavigationRequest& request,
                                const NewWindowFeatures& features) {
  const std::string& url = request.url;
  if (!is_app_url(url)) {
    hand_to_system_opener(app, request);
    return nullptr;
  }
  // Such a window that a frame or another window's page asked for would show what that page
  // wrote as one of the app's windows.
  if (!request.from_app_page && is_written_document_url(url)) return nullptr;
  std::uint32_t number = popup_counter.fetch_add(1);
  WindowSpec window_spec;
  window_spec.label = "popup-" + std::to_string(number);
  window_spec.url = url;
  window_spec.title = opener_title;
  window_spec.related_to = &opener;
  if (features.position) {
    double scale = opener.scale_factor() ? *opener.scale_factor() : 1.0;
    window_spec.outer_position =
        PhysicalPosition{static_cast<std::int32_t>(std::lround(features.position->x * scale)),
                         static_cast<std::int32_t>(std::lround(features.position->y * scale))};
  }
  if (features.size) window_spec.inner_size = features.size;
  window_spec.hooks.title_changed = on_page_title_changed;
  window_spec.hooks.download = [&app](Window& window, DownloadEvent& event) {
    return download_hook(app, window, event);
  };
  auto built = app.build_window(std::move(window_spec));
  if (!built) return nullptr;
  place_popup(app, **built);
  return *built;
}

}  // namespace

WindowSpec build_app_window(App& app, const std::string& label, const std::string& url,
                            const std::string& title) {
  WindowSpec window_spec;
  window_spec.label = label;
  window_spec.url = url;
  window_spec.title = title;
  window_spec.init_scripts.push_back(app.state().get<ShellFlags>().script);
  add_bridge_script(window_spec);
  window_spec.hooks.new_window = [&app, title](Window& opener, const NavigationRequest& request,
                                               const NewWindowFeatures& features) {
    return on_new_window_request(app, title, opener, request, features);
  };
  window_spec.hooks.download = [&app](Window& window, DownloadEvent& event) {
    return download_hook(app, window, event);
  };
  window_spec.hooks.title_changed = on_page_title_changed;
  window_spec.min_inner_size = kMinimumInnerSize;
  window_spec.hooks.navigation = [&app](const NavigationRequest& request) {
    if (is_app_url(request.url)) return true;
    hand_to_system_opener(app, request);
    return false;
  };
  return window_spec;
}

}  // namespace ov
