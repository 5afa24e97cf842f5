// What the update road knows before a check: the feed from shell.json, the person's saved
// choice of automatic checks in updates.json, and whether a check is running.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/state_registry.h"
#include "protocol/shell_config.h"

namespace ov::updates {

struct Updates {
  // The feed after the feed rule; nothing means there is no feed. Never changes.
  std::optional<UpdateConfig> config;
  // updates.json; nothing when the per-user data folder is unknown. Never changes.
  std::optional<std::filesystem::path> prefs_path;

  mutable std::mutex saved_auto_mutex;
  std::optional<bool> saved_auto;  // the person's saved choice, when one is saved

  std::mutex busy_mutex;
  bool busy = false;  // a check is running
};

// A feed needs an https address (the exact bytes "https://" first) and a public key that is
// more than white space.
bool passes_feed_rule(const UpdateConfig& config);

// The saved choice in updates.json text: {"auto": bool|null} or [bool|null]; nothing for no
// choice, for null, and for every fault of form or type.
std::optional<bool> parse_prefs(std::string_view text);
// The written form: {"auto":true} or {"auto":false}.
std::string prefs_text(bool on);

// Builds the state from shell.json's record and the per-user data folder; never fails.
std::shared_ptr<Updates> load_updates(const ShellConfig& shell_config,
                                      const std::optional<std::filesystem::path>& data_dir);

// Whether checks run by themselves at start: never without a feed, else the saved choice,
// else the feed's own `auto`.
bool auto_update_enabled(const Updates& updates);

// Stores the choice and writes updates.json while holding the choice's lock; write failures
// are ignored (the choice still holds for this run).
void store_auto_choice(Updates& updates, bool on);

// {"available":<bool>,"auto":<bool>}
std::string updates_status_json(const Updates& updates);

}  // namespace ov::updates

namespace ov {
template <>
struct StateName<updates::Updates> {
  static constexpr const char* value = "updates::Updates";
};
}  // namespace ov
