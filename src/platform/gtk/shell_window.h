// A window of the shell: a GtkWindow holding one WebKitWebView. Every method runs on the main
// thread; once the window is destroyed they fail with an error and do nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/nav_witness.h"
#include "platform/gtk/window_state.h"
#include "platform/window.h"
#include "platform/window_spec.h"

namespace ov::gui {

class ShellApp;

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  // Builds, registers and shows the window. `adopted` is a web view WebKit already made for a
  // page's new window; otherwise a fresh one is made.
  static Result<std::shared_ptr<ShellWindow>> build(ShellApp& app, WindowSpec window_spec,
                                                    WebKitWebView* adopted);
  ~ShellWindow() override;

  const std::string& label() const override { return label_; }
  Result<std::string> title() const override;
  Status set_title(std::string_view title) override;
  Status show() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_focused() const override;
  Status close() override;
  Result<bool> is_fullscreen() const override;
  Status set_fullscreen(bool on) override;
  Result<bool> is_maximized() const override;
  Result<PhysicalPosition> outer_position() const override;
  Status set_outer_position(PhysicalPosition position) override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Status set_inner_size(PhysicalSize size) override;
  Result<double> scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;
  bool eval(std::string script) override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  // Backend side.
  bool alive() const { return !destroyed_; }
  WebKitWebView* view() const { return view_; }
  // Nothing once destroyed.
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_; }
  ShellApp& app() const { return app_; }
  const WindowHooks& hooks() const { return hooks_; }
  // A shell window's top frame may invoke commands; a popup has no secret and may not.
  bool is_shell() const { return !secret_.empty(); }
  const std::string& secret() const { return secret_; }
  // What the window's own page has said about itself (shell windows only).
  NavigationWitness& witness() { return witness_; }
  const NavigationWitness& witness() const { return witness_; }
  // What the window-state store keeps of this window now.
  SavedWindowState capture_state() const;

 private:
  ShellWindow(ShellApp& app, WindowSpec& window_spec);
  Error closed_error() const;
  double scale() const;
  void emit(WindowEventKind kind);
  void restore(const SavedWindowState& state);
  void connect_signals();

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);

  ShellApp& app_;
  std::string label_;
  WindowHooks hooks_;
  std::string secret_;
  NavigationWitness witness_;
  GtkWindow* window_ = nullptr;    // own reference, dropped on the main thread
  WebKitWebView* view_ = nullptr;  // own reference, dropped on the main thread
  bool destroyed_ = false;
  std::function<void(const WindowEvent&)> handler_;

  // Last reported place and web view size (logical), to report only changes.
  std::optional<GdkPoint> last_position_;
  std::optional<GdkPoint> last_size_;
  // Geometry (logical) of the last time the window was neither maximized nor fullscreen.
  std::optional<GdkRectangle> normal_geometry_;
  GdkWindowState window_state_ = GdkWindowState(0);
  int last_scale_ = 1;
};

}  // namespace ov::gui
