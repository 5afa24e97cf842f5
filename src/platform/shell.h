// Building and running the window shell's application. The backend (src/platform/gtk)
// implements these; the program's main fills the options in start-up order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/page_call.h"
#include "platform/result.h"
#include "platform/scheme.h"

namespace ov {

// Values fixed when the program is built, handed to the window shell as its context.
struct BuildContext {
  std::string product_name;
  std::string version;
  std::string app_id;
  // The program's icon, PNG images of several sizes; windows go without when it is empty or
  // cannot be decoded.
  std::vector<std::string_view> icon_pngs;
};

struct ShellOptions {
  // Single-instance guard: the running instance gets a second start's whole argument list
  // (program path first) and working folder, on its main thread.
  std::function<void(App& app, std::vector<std::string> args, std::string cwd)> on_second_launch;
  // Window-state store: which window labels it tracks.
  std::function<bool(const std::string& label)> window_state_filter;
  // The app scheme and its asynchronous request handler (called on the main thread).
  std::string scheme;
  std::function<void(App& app, SchemeRequest request, SchemeResponder respond)> scheme_handler;
  // Every page call; false means the name was not recognised.
  std::function<bool(App& app, PageCall call)> command_handler;
  // Runs once when the event loop is ready; an error is fatal.
  std::function<Status(App& app)> setup;
};

class ShellApplication {
 public:
  virtual ~ShellApplication() = default;
  // Runs the event loop on the calling (main) thread; returns the exit code when the last
  // window has closed.
  virtual int run() = 0;
};

// Builds the application. A second start hands its arguments to the running instance and ends
// the process inside this call: with code 0 once the running instance has taken them, with code
// 1 and a message on the error output when it did not.
Result<std::unique_ptr<ShellApplication>> build_shell_application(ShellOptions options,
                                                                  BuildContext context, int argc,
                                                                  char** argv);

}  // namespace ov
