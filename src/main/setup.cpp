/*
 * Builds the running shell in one pass: it finds the app folder, loads its shell config, registers
 * the shared state objects with the app's state registry, may start the startup update task, hands
 * the command-line files to launch delivery, and last builds the main window. The state objects
 * are registered before the window is built, so the page's commands can look them up through
 * CommandCall::state. Opened paths are delivered while no main page exists yet. The main window
 * starts maximized only when no saved window state has a "main" entry.
 */
#include "main/setup.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "account/account_state.h"
#include "control/control.h"
#include "files/grants.h"
#include "files/launch.h"
#include "main/build_config.h"
#include "main/launch_delivery.h"
#include "platform/window_state_file.h"
#include "protocol/shell_config.h"
#include "protocol/site.h"
#include "protocol/start_url.h"
#include "updates/check.h"
#include "updates/http_get.h"
#include "updates/settings.h"
#include "windows/app_window.h"
#include "windows/suite.h"

namespace ov {
namespace {

// Logical inner size put on the main window spec; the maximized flag is set next to it.
constexpr LogicalSize kMainInnerSize{1440, 900};

// The current directory, passed to launch_files_from_args with the arguments. The error_code form
// never throws, and an unreadable directory gives an empty path.
std::filesystem::path working_folder() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : cwd;
}

}  // namespace

std::filesystem::path find_app_folder(const App& app) {
  std::filesystem::path folder = app.resource_dir().value_or(std::filesystem::path()) / "app";
  std::error_code error;
  // With no resource_dir the folder is the relative path "app". The error_code keeps
  // is_regular_file from throwing, and an error counts as not found.
  if (std::filesystem::is_regular_file(folder / "index.html", error)) return folder;
  // The environment root is returned without checking it for index.html.
  if (const char* root = std::getenv("ORVANE_DESKTOP_ROOT")) return std::filesystem::path(root);
  return folder;
}

bool window_state_has_main(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return false;
  // An empty result counts the same as a file without a "main" entry.
  auto state = read_window_state_file(*config_dir / kWindowStateFileName);
  return state && state->find("main") != nullptr;
}

Status setup_shell(App& app, const std::vector<std::string>& args) {
  const std::filesystem::path app_folder = find_app_folder(app);
  ShellConfig config = load_shell_config(app_folder);

  // Copies the config's headers into the Header list given to the Site.
  std::vector<Header> headers(config.headers.begin(), config.headers.end());

  app.state().manage(load_suite(app_folder, app.data_dir(), config.suite));

  app.state().manage(std::make_shared<protocol::Site>(protocol::Site{app_folder, headers}));
  app.state().manage(std::make_shared<Control>());
  app.state().manage(load_grants(app.data_dir()));
  app.state().manage(std::make_shared<Launch>());
  app.state().manage(std::make_shared<ShellConfig>(config));
  // An empty config name falls back to product_name() as the account's display name.
  app.state().manage(
      make_account({.site = std::string(account_site()),
                    .app_id = std::string(app_identifier()),
                    .token_prefix = std::string(account_token_prefix()),
                    .version = std::string(shell_version()),
                    .display_name = config.name.empty() ? std::string(product_name()) : config.name,
                    .enabled = config.sign_in_enabled()}));
  app.state().manage(std::make_shared<ShellFlags>(make_shell_flags(config)));
  auto update_state = updates::load_updates(config, app.data_dir());
  app.state().manage(update_state);
  // Decided once: a later change of the preference starts or stops nothing.
  if (updates::auto_update_enabled(*update_state)) {
    updates::spawn_startup_update_task(app, updates::updater_http_get());
  }

  // The main page does not exist yet: the files are granted and wait in Launch.
  deliver_opened_paths(app, launch_files_from_args(args, working_folder()));

  // On a first run there is no saved state, so has_main is false and the window opens maximized.
  const bool maximized = !window_state_has_main(app.config_dir());
  const std::string title = config.name.empty() ? std::string(OV_PRODUCT_NAME) : config.name;
  WindowSpec window_spec = build_app_window(app, "main", start_url("index.html"), title);
  window_spec.inner_size = kMainInnerSize;
  window_spec.maximized = maximized;
  auto built = app.build_window(std::move(window_spec));
  // A build failure returns before any event handler is attached.
  if (!built) return fail(built.error());
  if (WindowPtr main = app.window("main")) {
    // The handler holds app by reference, so the App must outlive the main window.
    main->on_event([&app](const WindowEvent& event) { on_main_window_event(app, event); });
  }
  return ok_status();
}

}  // namespace ov
