// The program's entry: configures the window shell in start-up order and runs its event loop.
#include <pthread.h>

#include <cstring>
#include <string>

#include "main/build_config.h"
#include "main/command_table.h"
#include "main/launch_delivery.h"
#include "main/setup.h"
#include "platform/fatal.h"
#include "platform/shell.h"
#include "protocol/site.h"
#include "protocol/start_url.h"

namespace {

// 8 MiB, the same figure as in the failure message below.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The context is built on a thread with a large stack of its own; main waits for it.
ov::BuildContext build_context_on_big_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  ov::BuildContext context;
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // takes; it writes its result through the void pointer into context.
  int error = pthread_create(
      &thread, &attributes,
      [](void* out) -> void* {
        *static_cast<ov::BuildContext*>(out) = ov::generated_context();
        return nullptr;
      },
      &context);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    ov::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  }
  // Joining makes the thread's write to context visible before context is returned.
  pthread_join(thread, nullptr);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  ov::ShellOptions options;
  options.on_second_launch = ov::on_second_launch;
  options.window_state_filter = ov::is_main_label;
  options.scheme = std::string(ov::kAppScheme);
  options.scheme_handler = ov::on_app_scheme_request;
  options.command_handler = ov::dispatch_command;
  // Copies the arguments after the program path; an argc of zero yields an empty list.
  std::vector<std::string> launch_args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The setup closure holds its own copy of the arguments.
  options.setup = [launch_args](ov::App& app) { return ov::setup_shell(app, launch_args); };

  ov::BuildContext context = build_context_on_big_stack();

  auto application =
      ov::build_shell_application(std::move(options), std::move(context), argc, argv);
  // A start-up failure is fatal; otherwise the event loop's result becomes the exit status.
  if (!application) ov::fatal("Orvane desktop shell failed to start: " + application.error());
  return (*application)->run();
}
