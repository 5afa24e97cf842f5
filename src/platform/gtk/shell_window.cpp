/*
 * Wraps a GTK toplevel holding one WebKit web view as a platform window. build makes or adopts the
 * view, applies the spec and any saved state, connects signals and registers the window with the
 * app. GTK signal handlers keep cached geometry, window state and scale up to date and turn
 * changes into events for the single handler set by on_event. Once the destroy signal has run,
 * destroyed_ is set and every public call reports the window as closed. The API speaks in physical
 * pixels and GTK in logical ones, with the integer scale factor converting between them.
 */
#include "platform/gtk/shell_window.h"

#include <cmath>

#include "platform/gtk/focus_time.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/monitors.h"
#include "platform/gtk/popups.h"
#include "platform/gtk/secret.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/web_view.h"

namespace ov::gui {
namespace {

// GTK needs some size for a window whose page asked for none.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

// Rounds to nearest, halves away from zero: physical 1001 at scale 2 gives 500.5, then 501.
int to_logical(double physical, double scale) {
  return static_cast<int>(std::lround(physical / scale));
}

// Signed, because positions can be negative on monitors left of or above the origin: logical -3 at
// scale 2 gives -6.
std::int32_t to_physical(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// A size of zero or less gives 0, since the result is unsigned.
std::uint32_t to_physical_size(int logical, double scale) {
  return logical <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(logical * scale));
}

// Normal means neither maximized, fullscreen nor iconified; only in that state does the live
// geometry count as the one to restore to.
bool is_normal(GdkWindowState state) {
  return !(state &
           (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED));
}

}  // namespace

// The spec is taken by reference: only label and hooks are moved out, and build goes on reading
// the spec's other fields.
ShellWindow::ShellWindow(ShellApp& app, WindowSpec& window_spec)
    : app_(app), label_(std::move(window_spec.label)), hooks_(std::move(window_spec.hooks)) {}

ShellWindow::~ShellWindow() {
  // The last holder may be a worker thread; GTK objects are dropped on the main thread.
  GtkWindow* window = window_;
  WebKitWebView* view = view_;
  // These release the references build takes with g_object_ref. Those references keep both
  // pointers valid after GTK destroys the window, which is why the other methods need only check
  // destroyed_.
  post_to_main([window, view] {
    if (view) g_object_unref(view);
    if (window) g_object_unref(window);
  });
}

Result<std::shared_ptr<ShellWindow>> ShellWindow::build(ShellApp& app, WindowSpec window_spec,
                                                        WebKitWebView* adopted) {
  // find_by_label skips windows that are no longer alive, so the label of a closed window can be
  // used again.
  if (app.find_by_label(window_spec.label)) {
    return fail("a window with the label `" + window_spec.label + "` already exists");
  }
  std::string secret;
  // A secret is made only for a window with init scripts; a failing random generator fails the
  // whole build.
  if (!window_spec.init_scripts.empty()) {
    auto made = new_window_secret();
    if (!made) return fail("the system's random generator failed");
    secret = std::move(*made);
  }

  std::shared_ptr<ShellWindow> self(new ShellWindow(app, window_spec));
  self->secret_ = std::move(secret);

  if (adopted) {
    self->view_ = WEBKIT_WEB_VIEW(g_object_ref(adopted));
  } else {
    WebKitWebView* related = nullptr;
    // An opener that is not a ShellWindow, or that is no longer alive, gives a view with no
    // related view.
    if (auto* opener = dynamic_cast<const ShellWindow*>(window_spec.related_to);
        opener && opener->alive()) {
      related = opener->view();
    }
    self->view_ = make_web_view(app, window_spec.init_scripts, self->secret_, related);
  }

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The extra reference keeps window_ valid after the destroy signal, until the destructor drops
  // it.
  self->window_ = GTK_WINDOW(g_object_ref(widget));
  GtkWindow* window = self->window_;
  gtk_window_set_title(window, window_spec.title.c_str());
  if (auto* owner = dynamic_cast<const ShellWindow*>(window_spec.owner);
      owner && owner->gtk_window()) {
    gtk_window_set_transient_for(window, owner->gtk_window());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));

  double scale = self->scale();
  // The minimum is requested on the web view, so it bounds the inner size rather than the frame.
  if (window_spec.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(self->view_),
                                static_cast<int>(std::lround(window_spec.min_inner_size->width)),
                                static_cast<int>(std::lround(window_spec.min_inner_size->height)));
  }
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  // A side below 1 keeps the 800 by 600 default: inner size {0.4, 300} gives 800 by 600, while
  // {1023.6, 700} gives 1024 by 700.
  if (window_spec.inner_size && window_spec.inner_size->width >= 1 &&
      window_spec.inner_size->height >= 1) {
    width = static_cast<int>(std::lround(window_spec.inner_size->width));
    height = static_cast<int>(std::lround(window_spec.inner_size->height));
  }
  gtk_window_set_default_size(window, width, height);
  GdkRectangle normal{0, 0, width, height};
  if (window_spec.outer_position) {
    normal.x = to_logical(window_spec.outer_position->x, scale);
    normal.y = to_logical(window_spec.outer_position->y, scale);
    gtk_window_move(window, normal.x, normal.y);
  }
  // Seeded with the spec's size and place, so capture_state has a normal geometry even if the
  // window is maximized before any configure event.
  self->normal_geometry_ = normal;
  if (window_spec.maximized) gtk_window_maximize(window);

  WindowStateStore& store = app.window_state();
  if (store.tracks(self->label_)) {
    // Saved state for a tracked label comes after the spec, so it overrides the spec's size, place
    // and maximized flag.
    if (auto saved = store.saved(self->label_)) self->restore(*saved);
  }

  // Seeded here so that a scale-factor notification reporting the same factor emits nothing.
  self->last_scale_ = gtk_widget_get_scale_factor(widget);
  self->connect_signals();
  connect_view_hooks(*self);
  connect_new_window_hook(*self);
  app.add_window(self);

  // An adopted view is already loading the page that opened it, so only a new view is pointed at
  // the spec's URL.
  if (!adopted) webkit_web_view_load_uri(self->view_, window_spec.url.c_str());
  gtk_widget_show_all(widget);
  return self;
}

void ShellWindow::restore(const SavedWindowState& state) {
  double s = scale();
  GdkRectangle rect{to_logical(state.x, s), to_logical(state.y, s), to_logical(state.width, s),
                    to_logical(state.height, s)};
  // A saved size of zero leaves the geometry from the spec in place, but the flags below are still
  // applied.
  if (rect.width >= 1 && rect.height >= 1) {
    gtk_window_set_default_size(window_, rect.width, rect.height);
    // A place on a monitor that is gone would put the window out of reach.
    GdkRectangle probe = rect;
    if (touches_a_monitor(probe)) gtk_window_move(window_, rect.x, rect.y);
    normal_geometry_ = rect;
  }
  if (state.maximized) {
    gtk_window_maximize(window_);
  } else {
    // Unmaximizing explicitly lets a saved normal window override a spec that asked for maximized.
    gtk_window_unmaximize(window_);
  }
  gtk_window_set_decorated(window_, state.decorated);
  // Fullscreen is only ever turned on here, never off.
  if (state.fullscreen) gtk_window_fullscreen(window_);
  // A saved hidden state is not restored: the window would be shown to nobody.
}

void ShellWindow::connect_signals() {
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_widget_add_events(widget, GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
  // Each handler gets this raw pointer; on_destroy disconnects them all by that same data, so none
  // can reach a freed object.
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  // Connected after the default handler, so the view already has its new allocation when
  // on_view_allocated reads it.
  g_signal_connect_after(view_, "size-allocate", G_CALLBACK(on_view_allocated), this);
}

void ShellWindow::emit(WindowEventKind kind) {
  // A copy: the handler may replace itself or close the window.
  auto handler = handler_;
  if (handler) handler(WindowEvent{kind});
}

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  // keep holds the window for the whole call, since the event handler may drop the last other
  // reference.
  auto keep = self->shared_from_this();
  GdkRectangle now{0, 0, event->width, event->height};
  gtk_window_get_position(self->window_, &now.x, &now.y);
  // Geometry is recorded only while the window is normal, so a maximized or fullscreen size never
  // replaces the size to return to.
  if (is_normal(self->window_state_)) self->normal_geometry_ = now;
  bool moved =
      !self->last_position_ || self->last_position_->x != now.x || self->last_position_->y != now.y;
  self->last_position_ = GdkPoint{now.x, now.y};
  if (moved) self->emit(WindowEventKind::Moved);
  return FALSE;
}

// Resizes are told once the web view has its new size, so a handler reads the new inner size.
void ShellWindow::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  // last_size_ stores width in x and height in y; the first allocation always counts as a resize.
  bool resized = !self->last_size_ || self->last_size_->x != allocation->width ||
                 self->last_size_->y != allocation->height;
  self->last_size_ = GdkPoint{allocation->width, allocation->height};
  if (resized) self->emit(WindowEventKind::Resized);
}

gboolean ShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // The cache starts at zero, which is_normal reads as normal, until the first event arrives.
  static_cast<ShellWindow*>(data)->window_state_ = event->new_window_state;
  return FALSE;
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  self->emit(WindowEventKind::CloseRequested);
  // The last state before the window goes, for the save when the loop ends.
  if (!self->destroyed_) self->app_.window_state().remember(self->label_, self->capture_state());
  return FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  // destroy can arrive more than once; only the first time emits and unregisters.
  if (self->destroyed_) return;
  self->emit(WindowEventKind::Destroyed);
  self->destroyed_ = true;
  // Disconnecting from the window, the view and the content manager ensures that no later signal
  // reaches this object after the app lets it go.
  g_signal_handlers_disconnect_by_data(self->window_, self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_), self);
  // remove_window may drop the app's reference and, for the last window, quit the main loop; keep
  // holds the object until this returns.
  self->app_.remove_window(self);
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  self->emit(WindowEventKind::FocusGained);
  return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  self->emit(WindowEventKind::FocusLost);
  return FALSE;
}

void ShellWindow::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto keep = self->shared_from_this();
  int now = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  // The notification can fire without the factor changing; only a real change emits.
  if (now == self->last_scale_) return;
  self->last_scale_ = now;
  self->emit(WindowEventKind::ScaleFactorChanged);
}

Error ShellWindow::closed_error() const { return fail("the window `" + label_ + "` is closed"); }

double ShellWindow::scale() const {
  int factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // A factor below 1 is treated as 1, so the conversions never divide by zero.
  return factor < 1 ? 1.0 : factor;
}

Result<std::string> ShellWindow::title() const {
  if (destroyed_) return closed_error();
  const char* title = gtk_window_get_title(window_);
  return std::string(title ? title : "");
}

Status ShellWindow::set_title(std::string_view title) {
  if (destroyed_) return closed_error();
  // The view is copied into a string because gtk_window_set_title needs a terminated string.
  gtk_window_set_title(window_, std::string(title).c_str());
  return ok_status();
}

Status ShellWindow::show() {
  if (destroyed_) return closed_error();
  gtk_widget_show(GTK_WIDGET(window_));
  return ok_status();
}

Status ShellWindow::unminimize() {
  if (destroyed_) return closed_error();
  gtk_window_deiconify(window_);
  return ok_status();
}

Status ShellWindow::set_focus() {
  if (destroyed_) return closed_error();
  gtk_window_present_with_time(window_, focus_time(window_));
  // The view takes keyboard focus, so input goes to the page rather than to the window.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok_status();
}

Result<bool> ShellWindow::is_focused() const {
  if (destroyed_) return closed_error();
  return static_cast<bool>(gtk_window_is_active(window_));
}

Status ShellWindow::close() {
  if (destroyed_) return closed_error();
  // The same road as the window manager's close button: delete-event, then destroy.
  gtk_window_close(window_);
  return ok_status();
}

Result<bool> ShellWindow::is_fullscreen() const {
  if (destroyed_) return closed_error();
  return static_cast<bool>(window_state_ & GDK_WINDOW_STATE_FULLSCREEN);
}

Status ShellWindow::set_fullscreen(bool on) {
  if (destroyed_) return closed_error();
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  return ok_status();
}

Result<bool> ShellWindow::is_maximized() const {
  if (destroyed_) return closed_error();
  return static_cast<bool>(gtk_window_is_maximized(window_));
}

Result<PhysicalPosition> ShellWindow::outer_position() const {
  if (destroyed_) return closed_error();
  double s = scale();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  int x = 0;
  int y = 0;
  // Once the window is mapped, the frame extents include the decorations; before that, GTK's own
  // position is the best answer. With scale 2, a frame x of 100 becomes 200.
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(window_, &x, &y);
  }
  return PhysicalPosition{to_physical(x, s), to_physical(y, s)};
}

Status ShellWindow::set_outer_position(PhysicalPosition position) {
  if (destroyed_) return closed_error();
  double s = scale();
  gtk_window_move(window_, to_logical(position.x, s), to_logical(position.y, s));
  return ok_status();
}

Result<PhysicalSize> ShellWindow::outer_size() const {
  if (destroyed_) return closed_error();
  double s = scale();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  int width = 0;
  int height = 0;
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  return PhysicalSize{to_physical_size(width, s), to_physical_size(height, s)};
}

Result<PhysicalSize> ShellWindow::inner_size() const {
  if (destroyed_) return closed_error();
  double s = scale();
  int width = 0;
  int height = 0;
  // Before the view is mapped it has no allocation, so the window's size stands in for it.
  if (gtk_widget_get_mapped(GTK_WIDGET(view_))) {
    width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  return PhysicalSize{to_physical_size(width, s), to_physical_size(height, s)};
}

Status ShellWindow::set_inner_size(PhysicalSize size) {
  if (destroyed_) return closed_error();
  double s = scale();
  // Each side is at least 1: size 0 at scale 2 gives logical 0, which is raised to 1.
  int width = std::max(1, to_logical(size.width, s));
  int height = std::max(1, to_logical(size.height, s));
  // An unrealized window takes the default size, which applies when it is first shown.
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_resize(window_, width, height);
  } else {
    gtk_window_set_default_size(window_, width, height);
  }
  return ok_status();
}

Result<double> ShellWindow::scale_factor() const {
  if (destroyed_) return closed_error();
  return scale();
}

std::optional<Monitor> ShellWindow::current_monitor() const {
  if (destroyed_) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  // A window without a GdkWindow yet is placed by its requested top-left point instead.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) return std::nullopt;
  return describe_monitor(monitor, monitor_index(monitor));
}

bool ShellWindow::eval(std::string script) {
  if (destroyed_) return false;
  // The shell's calls are for the app's own page only, never for a blob:, data: or foreign
  // document the window shows meanwhile. The page said it is one; the check in the script
  // holds should another document have come in since (a page cannot change what its location
  // says, nor shadow it).
  if (!witness_.app_page()) return false;
  // The newline before the closing brace stops a trailing line comment in script from swallowing
  // the brace.
  std::string guarded = "if(location.protocol==='" + app_.options().scheme +
                        ":'&&location.host==='localhost'&&window.top===window){" + script + "\n}";
  // No callback is given, so results and errors are dropped; true means only that the script was
  // queued.
  webkit_web_view_evaluate_javascript(view_, guarded.data(), static_cast<gssize>(guarded.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return true;
}

void ShellWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  // Only one handler is kept; a new one replaces the old.
  handler_ = std::move(handler);
}

SavedWindowState ShellWindow::capture_state() const {
  SavedWindowState state;
  state.maximized = gtk_window_is_maximized(window_);
  state.fullscreen = window_state_ & GDK_WINDOW_STATE_FULLSCREEN;
  GdkRectangle geometry{0, 0, 0, 0};
  // A live normal window reports its current geometry. Otherwise the last normal one is used: a
  // window at 10,20 sized 1000 by 700 and then maximized saves those numbers, not the maximized
  // size.
  if (is_normal(window_state_) && !state.maximized) {
    gtk_window_get_position(window_, &geometry.x, &geometry.y);
    gtk_window_get_size(window_, &geometry.width, &geometry.height);
  } else if (normal_geometry_) {
    geometry = *normal_geometry_;
  } else {
    gtk_window_get_position(window_, &geometry.x, &geometry.y);
    gtk_window_get_size(window_, &geometry.width, &geometry.height);
  }
  double s = scale();
  state.x = to_physical(geometry.x, s);
  state.y = to_physical(geometry.y, s);
  state.width = to_physical_size(geometry.width, s);
  state.height = to_physical_size(geometry.height, s);
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state.decorated = gtk_window_get_decorated(window_);
  return state;
}

}  // namespace ov::gui
