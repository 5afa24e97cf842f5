// The window shell's application, as the shell's logic sees it: windows by label, shared
// state, folders, the main thread, the async runtime and the platform services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/geometry.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/state_registry.h"
#include "platform/window.h"
#include "platform/window_spec.h"

namespace ov {

class App {
 public:
  virtual ~App() = default;

  // Windows. Main thread only.
  virtual WindowPtr window(const std::string& label) const = 0;
  virtual std::vector<WindowPtr> windows() const = 0;
  virtual Result<WindowPtr> build_window(WindowSpec window_spec) = 0;
  virtual Result<std::vector<Monitor>> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Runs work on the main thread (from any thread).
  virtual void post(std::function<void()> work) = 0;

  virtual StateRegistry& state() = 0;
  virtual Runtime& runtime() = 0;
  virtual Dialogs& dialogs() = 0;

  // Folders; nothing when they cannot be determined.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  virtual std::optional<std::filesystem::path> config_dir() const = 0;

  // The system opener: opens a URL with the default handler. Errors are the caller's to drop.
  virtual Status open_url(const std::string& url) = 0;

  // Asks the window-state store to save the tracked windows' state now (any thread).
  virtual void save_window_state() = 0;

  // The running program's own executable; nothing when it cannot be determined (any thread).
  virtual std::optional<std::filesystem::path> program_path() const = 0;

  // Starts an update's installer from its verified bytes, telling it which program to replace
  // and open again (any thread). Once it runs the program ends at once with exit code 0, so
  // this returns only with the reason it could not be started.
  virtual Status start_installer(const std::vector<std::uint8_t>& verified,
                                 const std::filesystem::path& program) = 0;
};

}  // namespace ov
