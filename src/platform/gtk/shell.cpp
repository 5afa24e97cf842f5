// Builds and runs the GTK backend's application.
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/gtk/downloads.h"
#include "platform/gtk/icon.h"
#include "platform/gtk/invoke_extension_loader.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/scheme.h"
#include "platform/gtk/shell_app.h"
#include "platform/posix/single_instance.h"

namespace ov {
namespace {

std::string working_folder() {
  std::string buffer(4096, '\0');
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

class GtkShellApplication final : public ShellApplication {
 public:
  explicit GtkShellApplication(std::unique_ptr<gui::ShellApp> app) : app_(std::move(app)) {}

  ~GtkShellApplication() override {
    // Tasks and blocking jobs may still hold the application on their threads; it stays for
    // the rest of the process.
    (void)app_.release();
  }

  int run() override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          static_cast<gui::ShellApp*>(data)->run_setup();
          return G_SOURCE_REMOVE;
        },
        app_.get(), nullptr);
    gtk_main();
    app_->write_window_state();
    app_->release_guard();
    return 0;
  }

 private:
  std::unique_ptr<gui::ShellApp> app_;
};

}  // namespace

Result<std::unique_ptr<ShellApplication>> build_shell_application(ShellOptions options,
                                                                  BuildContext context, int argc,
                                                                  char** argv) {
  // The whole command line as started, before GTK takes its own options out.
  std::vector<std::string> args(argv, argv + argc);
  // Before GTK starts, which names the windows' class after the program: the desktop matches
  // them to an entry named after the identifier and shows the product's name.
  g_set_prgname(context.app_id.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display");
  gui::mark_main_thread();

  auto app = std::make_unique<gui::ShellApp>(std::move(options), std::move(context));
  gui::ShellApp* app_ptr = app.get();

  auto claim = SingleInstance::claim(
      app->context().app_id,
      [app_ptr](std::vector<std::string> args, std::string cwd) {
        gui::post_to_main([app_ptr, args = std::move(args), cwd = std::move(cwd)]() mutable {
          app_ptr->second_launch(std::move(args), std::move(cwd));
        });
      },
      args, working_folder());
  switch (claim.kind) {
    case InstanceClaim::Kind::first:
      app->keep_guard(std::move(claim.guard));
      break;
    case InstanceClaim::Kind::handed_over:
      std::exit(0);
    case InstanceClaim::Kind::not_taken:
      // The files of this start reached nobody: say so rather than end as if they had.
      std::fprintf(stderr,
                   "%s is already running but did not take this start's files and arguments: "
                   "%s\n",
                   app->context().product_name.c_str(), claim.error.c_str());
      std::exit(1);
    case InstanceClaim::Kind::unguarded:
      // No private folder or socket: this start simply runs on its own.
      break;
  }

  app->make_user_folders_private();
  app->make_web_context();
  app->open_window_state_store();
  gui::install_default_icon(app->context().icon_pngs);
  if (Status status = gui::register_app_scheme(*app); !status) return Error{status.error()};
  gui::load_invoke_extension(*app);
  gui::connect_downloads(*app);

  return std::unique_ptr<ShellApplication>(new GtkShellApplication(std::move(app)));
}

}  // namespace ov
