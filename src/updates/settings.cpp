#include "updates/settings.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/json_value.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"
#include "updates/json_nesting.h"

namespace ov::updates {
namespace {

constexpr std::string_view kHttpsPrefix = "https://";
// updates.json holds one flat value; other keys' values are skipped whatever they hold, but a
// file nested this deep is broken and would be built and freed recursively.
constexpr int kMaxPrefsNesting = 512;

// True when the UTF-8 text holds a character that is not Unicode white space.
bool has_non_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return true;
  }
  return false;
}

std::optional<bool> choice_of(const JsonValue& value) {
  if (value.is_bool()) return value.as_bool();
  return std::nullopt;  // null is no choice; any other type makes the file invalid
}

}  // namespace

bool passes_feed_rule(const UpdateConfig& config) {
  return config.endpoint.compare(0, kHttpsPrefix.size(), kHttpsPrefix) == 0 &&
         has_non_white_space(config.pubkey);
}

std::optional<bool> parse_prefs(std::string_view text) {
  if (!nesting_within(text, kMaxPrefsNesting)) return std::nullopt;
  auto root = parse_json_strict(text);
  if (!root) return std::nullopt;
  if (root->is_object()) {
    const JsonValue* found = nullptr;
    for (const auto& [key, value] : root->members()) {
      if (key != "auto") continue;
      if (found) return std::nullopt;  // given twice: the file is invalid
      found = &value;
    }
    return found ? choice_of(*found) : std::nullopt;
  }
  if (root->is_array() && root->items().size() == 1) return choice_of(root->items()[0]);
  return std::nullopt;
}

std::string prefs_text(bool on) { return on ? R"({"auto":true})" : R"({"auto":false})"; }

std::shared_ptr<Updates> load_updates(const ShellConfig& shell_config,
                                      const std::optional<std::filesystem::path>& data_dir) {
  auto updates = std::make_shared<Updates>();
  std::optional<UpdateConfig> config = shell_config.updates;
  if (data_dir) updates->prefs_path = *data_dir / "updates.json";
  if (config && passes_feed_rule(*config)) updates->config = std::move(config);
  // The saved choice is read even without a feed: it applies at a later start that has one.
  if (updates->prefs_path) {
    if (auto bytes = read_stored_file(*updates->prefs_path)) {
      updates->saved_auto = parse_prefs(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  }
  return updates;
}

bool auto_update_enabled(const Updates& updates) {
  if (!updates.config) return false;
  std::lock_guard lock(updates.saved_auto_mutex);
  return updates.saved_auto.value_or(updates.config->automatic);
}

void store_auto_choice(Updates& updates, bool on) {
  std::lock_guard lock(updates.saved_auto_mutex);
  updates.saved_auto = on;
  if (!updates.prefs_path) return;
  const std::string text = prefs_text(on);
  // Replaced whole and at once, so a crash never leaves half a file; failures are ignored.
  (void)store_private_file(*updates.prefs_path, text);
}

std::string updates_status_json(const Updates& updates) {
  std::string json = R"({"available":)";
  json += updates.config ? "true" : "false";
  json += R"(,"auto":)";
  json += auto_update_enabled(updates) ? "true" : "false";
  json += "}";
  return json;
}

}  // namespace ov::updates
