// The update check: asks the feed, tells the person what it found and, with their consent,
// downloads, verifies and installs the update. At most one check runs at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/result.h"
#include "updates/updater.h"

namespace ov::updates {

// "off", "busy", "current" or "declined", or an error string.
using CheckOutcome = Result<std::string>;

inline constexpr std::chrono::seconds kStartupCheckDelay{30};

// The updater's text when the running program's own path, which the installer is given,
// cannot be determined.
inline constexpr const char* kNoProgramPath = "the program's own path cannot be determined";

// The dialogs' texts; `product` and `current` come from the build.
MessageRequest no_update_message(std::string_view product, std::string_view current);
MessageRequest update_available_message(std::string_view product, std::string_view release,
                                        std::string_view current);

// Runs one check on the calling thread (a task of the runtime: it waits for the network and
// for the person). Nothing when the installer was started, after which the program has ended.
std::optional<CheckOutcome> run_update_check(App& app, bool interactive, const HttpGet& get);

// Checks once, after the delay, without a dialog for anything but an available update.
void spawn_startup_update_task(App& app, const HttpGet& get,
                               std::chrono::milliseconds delay = kStartupCheckDelay);

}  // namespace ov::updates
