// What the shell asks of a window before it is built: its page, scripts, hooks and geometry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/window.h"

namespace ov {

// Position and size a page asked for when opening a window, in logical units.
struct NewWindowFeatures {
  std::optional<LogicalPosition> position;
  std::optional<LogicalSize> size;
};

// A download the web view is about to start, or has finished.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // The web view's proposed destination; the handler may replace it.
  std::string destination;
};

// A page's request to go to an address, in its own window or in a new one.
struct NavigationRequest {
  std::string url;
  // Asked for by the window's own top-frame document of the app's origin itself: not by a
  // frame inside it, by a document of another origin, or by another window's page.
  bool from_app_page = false;
  // Asked for while handling the person's click or key press.
  bool user_gesture = false;
};

// An about:, blob: or data: address: a document whose maker writes or holds it, and which takes
// the maker's origin.
bool is_written_document_url(std::string_view url);

struct WindowSpec;

struct WindowHooks {
  // Before each top-frame navigation; false refuses it.
  std::function<bool(const NavigationRequest& request)> navigation;
  // The page asks for a new window: answer a built window (whose web view the page gets) or
  // nothing to refuse. `opener` is the asking window.
  std::function<WindowPtr(Window& opener, const NavigationRequest& request,
                          const NewWindowFeatures& features)>
      new_window;
  // A download: true lets it proceed (to `event.destination`).
  std::function<bool(Window& window, DownloadEvent& event)> download;
  // The document title changed.
  std::function<void(Window& window, const std::string& title)> title_changed;
};

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  // Scripts run in the top frame of every shell-origin document, before the page's own, in
  // order. A window with scripts is a shell window: its top frame gets the page-side
  // invocation object and may invoke commands. A window without (a popup) may not.
  std::vector<std::string> init_scripts;
  WindowHooks hooks;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> inner_size;
  std::optional<PhysicalPosition> outer_position;
  bool maximized = false;
  // The window whose page asked for this one (popups share its web view environment).
  Window* related_to = nullptr;
  // The window this one belongs to (kept above it, closed with it by the window manager).
  Window* owner = nullptr;
};

}  // namespace ov
