/*
 * Implements the GTK backend's application object. It keeps the windows in creation order, serves
 * the platform services (folders, monitors, URLs, the installer) and carries the start-up steps.
 * make_user_folders_private, make_web_context and open_window_state_store must run before any
 * window is built, because ShellWindow::build reads the window-state store and views need the web
 * context. run_setup later runs the setup hook from the main loop and replays second launches that
 * arrived before it.
 */
#include "platform/gtk/shell_app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/monitors.h"
#include "platform/gtk/shell_window.h"
#include "platform/gtk/web_context.h"
#include "platform/posix/installer.h"
#include "platform/posix/single_instance.h"
#include "platform/private_files.h"

namespace ov::gui {

ShellApp::ShellApp(ShellOptions options, BuildContext context)
    : options_(std::move(options)), context_(std::move(context)) {}

ShellApp::~ShellApp() = default;

WindowPtr ShellApp::window(const std::string& label) const { return find_by_label(label); }

std::vector<WindowPtr> ShellApp::windows() const {
  return std::vector<WindowPtr>(windows_.begin(), windows_.end());
}

Result<WindowPtr> ShellApp::build_window(WindowSpec window_spec) {
  // Only a window whose opener has a pending adoption gets WebKit's ready-made view; every other
  // window makes a new view in ShellWindow::build.
  WebKitWebView* adopted = take_adopted_view(window_spec.related_to);
  auto built = ShellWindow::build(*this, std::move(window_spec), adopted);
  if (!built) return Error{built.error()};
  return WindowPtr(*built);
}

WebKitWebView* ShellApp::take_adopted_view(const Window* opener) {
  // The view is handed out once: exchange leaves null behind. A second window built for the same
  // opener while adoption_ is still set therefore makes its own view.
  if (!opener || !adoption_ || adoption_->opener != opener || !adoption_->view) return nullptr;
  return std::exchange(adoption_->view, nullptr);
}

Result<std::vector<Monitor>> ShellApp::monitors() const {
  auto list = list_monitors();
  if (!list) return fail("no display");
  return *list;
}

std::optional<Monitor> ShellApp::primary_monitor() const { return gui::primary_monitor(); }

void ShellApp::post(std::function<void()> work) { post_to_main(std::move(work)); }

std::optional<std::filesystem::path> ShellApp::program_path() const {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink adds no terminator and silently fills the buffer when the path is too long. A result
  // that fills the buffer is therefore treated as cut off, and no path is returned.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::optional<std::filesystem::path> ShellApp::resource_dir() const {
  auto program = program_path();
  if (!program) return std::nullopt;
  return program->parent_path();
}

std::optional<std::filesystem::path> ShellApp::data_dir() const {
  const char* base = g_get_user_data_dir();
  // With an empty identifier the files would land straight in the user's shared folder, so no
  // folder is given.
  if (!base || !*base || context_.app_id.empty()) return std::nullopt;
  return std::filesystem::path(base) / context_.app_id;
}

std::optional<std::filesystem::path> ShellApp::config_dir() const {
  const char* base = g_get_user_config_dir();
  if (!base || !*base || context_.app_id.empty()) return std::nullopt;
  return std::filesystem::path(base) / context_.app_id;
}

Status ShellApp::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the URL could not be opened";
    if (error) g_error_free(error);
    return fail(text);
  }
  return ok_status();
}

void ShellApp::save_window_state() {
  post_to_main([this] { write_window_state(); });
}

Status ShellApp::start_installer(const std::vector<std::uint8_t>& verified,
                                 const std::filesystem::path& program) {
  // The installer learns which program to replace and open again.
  auto started = launch_installer(verified, {program.string()});
  if (!started) return Error{started.error()};
  // _exit runs no destructors or exit handlers and flushes no stdio, so buffered output is written
  // out first. On success this function never returns.
  std::fflush(nullptr);
  ::_exit(0);
}

void ShellApp::write_window_state() {
  if (!window_state_) return;
  // Only windows that are still alive and whose labels the store tracks are captured; the store is
  // written even when none are.
  for (const auto& window : windows_) {
    if (window->alive() && window_state_->tracks(window->label())) {
      window_state_->remember(window->label(), window->capture_state());
    }
  }
  window_state_->write();
}

std::optional<std::filesystem::path> ShellApp::cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (!base || !*base || context_.app_id.empty()) return std::nullopt;
  return std::filesystem::path(base) / context_.app_id;
}

void ShellApp::make_user_folders_private() const {
  for (const auto& folder : {data_dir(), config_dir(), cache_dir()}) {
    if (folder) make_private_folder(*folder);  // one that is not the user's is left as it is
  }
}

void ShellApp::make_web_context() {
  if (!web_context_) web_context_ = new_shell_web_context(context_.app_id);
}

void ShellApp::open_window_state_store() {
  std::optional<std::filesystem::path> file;
  if (auto folder = config_dir()) file = *folder / kWindowStateFileName;
  // The store is made even without a config folder, just with no file, so window_state() has an
  // object to return once this has run.
  window_state_ = std::make_unique<WindowStateStore>(file, options_.window_state_filter);
}

std::shared_ptr<ShellWindow> ShellApp::find_by_view(WebKitWebView* view) const {
  if (!view) return nullptr;
  for (const auto& window : windows_) {
    // Windows whose alive() is false are passed over, so a newer window can take the same label or
    // be found by its view.
    if (window->view() == view && window->alive()) return window;
  }
  return nullptr;
}

std::shared_ptr<ShellWindow> ShellApp::find_by_label(const std::string& label) const {
  for (const auto& window : windows_) {
    if (window->label() == label && window->alive()) return window;
  }
  return nullptr;
}

void ShellApp::add_window(std::shared_ptr<ShellWindow> window) {
  windows_.push_back(std::move(window));
}

void ShellApp::remove_window(ShellWindow* window) {
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
  // gtk_main_quit is called only inside a running loop; closing every window before gtk_main
  // starts ends nothing.
  if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

void ShellApp::run_setup() {
  if (options_.setup) {
    Status status = options_.setup(*this);
    if (!status) {
      std::fprintf(stderr, "error while running setup hook: %s\n", status.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  // set_up_ is raised before the queue is moved out. The replayed calls therefore go to the
  // handler instead of back into the vector being walked, and they keep their order of arrival.
  set_up_ = true;
  auto early = std::move(early_launches_);
  for (auto& [args, cwd] : early) second_launch(std::move(args), std::move(cwd));
}

void ShellApp::second_launch(std::vector<std::string> args, std::string cwd) {
  // The handler finds the shared state that setup registers.
  if (!set_up_) {
    early_launches_.emplace_back(std::move(args), std::move(cwd));
    return;
  }
  if (options_.on_second_launch) options_.on_second_launch(*this, std::move(args), std::move(cwd));
}

void ShellApp::keep_guard(std::unique_ptr<SingleInstance> guard) { guard_ = std::move(guard); }

void ShellApp::release_guard() { guard_.reset(); }

}  // namespace ov::gui
