/*
 * Decides once, in the shell process, whether the web-process extension can be used: the file must
 * exist, must load, and must export WebKit's entry point. If any check fails, it prints why and
 * leaves the web context alone. If all pass, every new web process of the app's context is pointed
 * at the extension folder and given the app origin and the shell marker as its settings.
 */
#include "platform/gtk/invoke_extension_loader.h"

#include <gmodule.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/gtk/invoke_protocol.h"
#include "platform/gtk/shell_app.h"
#include "platform/gtk/web_view.h"

namespace ov::gui {
namespace {

constexpr char kExtensionFolder[] = OV_WEB_EXTENSION_FOLDER;
constexpr char kExtensionFile[] = OV_WEB_EXTENSION_FILE;
// The symbol WebKit looks for in an extension that takes initialization user data; a library
// without it is not such an extension.
constexpr char kEntryPoint[] = "webkit_web_extension_initialize_with_user_data";

struct Loaded {
  std::string folder;
  std::string origin;
};

// Why the extension at `file` cannot be used, or nothing. Loading it here once tells what the
// web process would only tell in a warning of its own.
std::string fault_of(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return "it is missing (" + file.string() + ")";
  GModule* module =
      g_module_open(file.c_str(), GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  if (!module) return std::string("it cannot be loaded: ") + g_module_error();
  gpointer entry = nullptr;
  // A symbol that resolves to null counts as absent.
  bool found = g_module_symbol(module, kEntryPoint, &entry) && entry;
  // The library is opened only for the probe; the web process loads it on its own.
  g_module_close(module);
  if (!found) return "it is not a web-process extension (" + file.string() + ")";
  return "";
}

// Every new web process gets the folder and the settings.
void on_initialize(WebKitWebContext* context, gpointer data) {
  const auto& loaded = *static_cast<const Loaded*>(data);
  webkit_web_context_set_web_extensions_directory(context, loaded.folder.c_str());
  // The tuple follows kSettingsType "(ss)": the app origin first, then the shell marker.
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(invoke_protocol::kSettingsType, loaded.origin.c_str(),
                             std::string(kShellMarker).c_str()));
}

}  // namespace

void load_invoke_extension(ShellApp& app) {
  std::string fault;
  std::filesystem::path folder;
  // Without the program's folder there is nowhere to look, so the extension is not used.
  if (auto program_folder = app.resource_dir()) {
    folder = *program_folder / kExtensionFolder;
    fault = fault_of(folder / kExtensionFile);
  } else {
    fault = "the program's folder is unknown";
  }
  if (!fault.empty()) {
    std::fprintf(stderr,
                 "The web-process extension of page calls is not used: %s. Page calls take the "
                 "app scheme instead, which moves file bytes more slowly.\n",
                 fault.c_str());
    std::fflush(stderr);
    return;
  }
  // Passed as the signal's user data, so it must outlive every web process that starts.
  auto* loaded = new Loaded{folder.string(), app.app_origin()};  // for the whole run
  g_signal_connect(app.web_context(), "initialize-web-extensions", G_CALLBACK(on_initialize),
                   loaded);
}

}  // namespace ov::gui
