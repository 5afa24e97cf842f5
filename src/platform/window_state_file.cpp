/*
 * Reads the stored file's bytes, parses them as strict JSON and returns the value only when it is
 * an object.
 */
#include "platform/window_state_file.h"

#include "platform/regular_file.h"

namespace ov {

std::optional<JsonValue> read_window_state_file(const std::filesystem::path& file) {
  auto bytes = read_stored_file(file);
  if (!bytes) return std::nullopt;
  auto value = parse_json_strict(as_text(*bytes));
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

}  // namespace ov
