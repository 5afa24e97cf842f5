// A web-view window of the shell, as the shell's logic sees it. Every call happens on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/geometry.h"
#include "platform/result.h"

namespace ov {

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  FocusGained,
  FocusLost,
  ScaleFactorChanged,
  Other,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<std::string> title() const = 0;
  virtual Status set_title(std::string_view title) = 0;

  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_focused() const = 0;
  // Closes the way a person's close does: a close request, then destruction.
  virtual Status close() = 0;

  virtual Result<bool> is_fullscreen() const = 0;
  virtual Status set_fullscreen(bool on) = 0;
  virtual Result<bool> is_maximized() const = 0;

  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Result<double> scale_factor() const = 0;
  // The monitor that holds most of the window, when it can be found.
  virtual std::optional<Monitor> current_monitor() const = 0;

  // Hands a script to the window's top frame; nothing is awaited and the script's errors are
  // dropped. False when the window refuses it: closed, or not showing the app's own page.
  virtual bool eval(std::string script) = 0;

  // Replaces the window's event handler (one per window).
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace ov
