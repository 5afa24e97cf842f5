// The sign-in window: one at most, with the shell's own sign-in page.
#include "account/account.h"
#include "account/commands.h"
#include "files/bridge_script.h"
#include "protocol/shell_config.h"
#include "protocol/start_url.h"

namespace ov {
namespace {

// The sign-in window's inner size in logical units.
constexpr LogicalSize kSignInInnerSize{460, 520};

}  // namespace

CommandResult cmd_ov_account_window(CommandCall& call) {
  App& app = call.app();
  Account& account = app.state().get<Account>();
  if (!account.enabled) return fail("off: this build has no sign-in");

  // An existing "account" window is reused: its unminimize result is ignored, but a focus failure
  // is reported.
  if (WindowPtr existing = app.window("account")) {
    (void)existing->unminimize();
    if (auto focused = existing->set_focus(); !focused) return fail(focused.error());
    return reply_null();
  }

  WindowSpec window_spec;
  window_spec.label = "account";
  window_spec.url = start_url(".shell/account.html");
  window_spec.title = "Sign in to " + account.host();
  window_spec.inner_size = kSignInInnerSize;
  window_spec.init_scripts.push_back(app.state().get<ShellFlags>().script);
  add_bridge_script(window_spec);
  WindowPtr main = app.window("main");
  // With no "main" window the owner is null.
  window_spec.owner = main.get();
  auto built = app.build_window(std::move(window_spec));
  if (!built) return fail(built.error());
  return reply_null();
}

}  // namespace ov
