// The application of the GTK backend: owns the windows, the platform services and the options
// the program's main gave. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/gtk/dialogs.h"
#include "platform/gtk/window_state.h"
#include "platform/shell.h"

namespace ov {
class SingleInstance;
}

namespace ov::gui {

class ShellWindow;

class ShellApp final : public App {
 public:
  ShellApp(ShellOptions options, BuildContext context);
  ~ShellApp() override;

  // App.
  WindowPtr window(const std::string& label) const override;
  std::vector<WindowPtr> windows() const override;
  Result<WindowPtr> build_window(WindowSpec window_spec) override;
  Result<std::vector<Monitor>> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void post(std::function<void()> work) override;
  StateRegistry& state() override { return state_; }
  Runtime& runtime() override { return runtime_; }
  Dialogs& dialogs() override { return dialogs_; }
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> data_dir() const override;
  std::optional<std::filesystem::path> config_dir() const override;
  Status open_url(const std::string& url) override;
  void save_window_state() override;
  std::optional<std::filesystem::path> program_path() const override;
  Status start_installer(const std::vector<std::uint8_t>& verified,
                         const std::filesystem::path& program) override;

  // Backend side.
  const ShellOptions& options() const { return options_; }
  const BuildContext& context() const { return context_; }
  // The origin of the app's own pages, "<scheme>://localhost".
  std::string app_origin() const { return options_.scheme + "://localhost"; }

  std::shared_ptr<ShellWindow> find_by_view(WebKitWebView* view) const;
  std::shared_ptr<ShellWindow> find_by_label(const std::string& label) const;
  void add_window(std::shared_ptr<ShellWindow> window);
  // The window is gone; the loop ends with the last one.
  void remove_window(ShellWindow* window);

  // Makes the per-user folders (data, configuration, cache) the user's alone, or tightens them
  // when they exist; before the web context, whose storage lives in them.
  void make_user_folders_private() const;
  // Makes the web context of every shell window; before the first web view.
  void make_web_context();
  WebKitWebContext* web_context() const { return web_context_; }

  void open_window_state_store();
  WindowStateStore& window_state() { return *window_state_; }
  // Writes the tracked windows' latest state (main thread).
  void write_window_state();

  // Runs the setup hook once; second starts that came before it are handed over after it.
  void run_setup();
  void second_launch(std::vector<std::string> args, std::string cwd);

  void keep_guard(std::unique_ptr<SingleInstance> guard);
  void release_guard();

  // A page's new window: WebKit has already made its web view, which the opener's hook builds
  // the popup around while this is set.
  struct Adoption {
    const Window* opener = nullptr;
    WebKitWebView* view = nullptr;
  };
  void begin_adoption(const Window* opener, WebKitWebView* view) { adoption_ = {opener, view}; }
  void end_adoption() { adoption_.reset(); }
  // Takes the web view made for `opener`'s page, once.
  WebKitWebView* take_adopted_view(const Window* opener);

 private:
  // The web engine's caches, named as the web context names them.
  std::optional<std::filesystem::path> cache_dir() const;

  ShellOptions options_;
  BuildContext context_;
  StateRegistry state_;
  Runtime runtime_;
  NativeDialogs dialogs_;
  WebKitWebContext* web_context_ = nullptr;  // for the whole run
  std::unique_ptr<WindowStateStore> window_state_;
  std::unique_ptr<SingleInstance> guard_;
  std::vector<std::shared_ptr<ShellWindow>> windows_;  // creation order
  std::optional<Adoption> adoption_;
  bool set_up_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> early_launches_;
};

}  // namespace ov::gui
