/*
 * Reads the saved window geometry once, at construction, from a JSON object keyed by window label
 * into a sorted map; `saved` looks entries up, `remember` replaces them, and `write` puts the
 * whole map back in the file. Entries with a missing or out-of-range coordinate are dropped on
 * reading. Labels read from the file are kept and rewritten whether or not the filter tracks them.
 * Changes only reach the disk when `write` is called after `remember`.
 */
#include "platform/gtk/window_state.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/private_files.h"

namespace ov::gui {
namespace {

template <class T>
bool read_integer(const JsonValue& entry, const char* key, T& out) {
  const JsonValue* value = entry.find(key);
  if (!value) return false;
  // The bounds are the full range of T, so the cast below never narrows; a width of -1 fails for
  // `std::uint32_t` and drops the whole entry.
  auto number = value->int_in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!number) return false;
  out = static_cast<T>(*number);
  return true;
}

void read_flag(const JsonValue& entry, const char* key, bool& out) {
  const JsonValue* value = entry.find(key);
  // A missing or non-boolean flag leaves the default from `SavedWindowState`, so `visible` stays
  // true.
  if (value && value->is_bool()) out = value->as_bool();
}

std::optional<SavedWindowState> read_entry(const JsonValue& entry) {
  if (!entry.is_object()) return std::nullopt;
  SavedWindowState state;
  // All four geometry fields are required; a flag alone cannot make an entry.
  if (!read_integer(entry, "x", state.x) || !read_integer(entry, "y", state.y) ||
      !read_integer(entry, "width", state.width) || !read_integer(entry, "height", state.height)) {
    return std::nullopt;
  }
  read_flag(entry, "maximized", state.maximized);
  read_flag(entry, "visible", state.visible);
  read_flag(entry, "decorated", state.decorated);
  read_flag(entry, "fullscreen", state.fullscreen);
  return state;
}

}  // namespace

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> file,
                                   std::function<bool(const std::string& label)> filter)
    : file_(std::move(file)), filter_(std::move(filter)) {
  if (!file_) return;
  auto document = read_window_state_file(*file_);
  if (!document) return;
  // A label given twice keeps its last entry.
  for (const auto& [label, entry] : document->members()) {
    // The filter is not applied here, so an untracked label from the file is kept.
    if (auto state = read_entry(entry)) states_[label] = *state;
  }
}

// Without a filter no label is tracked, so `remember` keeps nothing.
bool WindowStateStore::tracks(const std::string& label) const { return filter_ && filter_(label); }

std::optional<SavedWindowState> WindowStateStore::saved(const std::string& label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::remember(const std::string& label, const SavedWindowState& state) {
  // An untracked label is ignored, so any entry of it read from the file is written back
  // unchanged.
  if (tracks(label)) states_[label] = state;
}

void WindowStateStore::write() const {
  // Without a file, or with nothing kept, the existing file is left untouched.
  if (!file_ || states_.empty()) return;
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // The map runs in label order, and `ordered_json` keeps that insertion order in the output.
  for (const auto& [label, s] : states_) {
    document[label] = {{"x", s.x},
                       {"y", s.y},
                       {"width", s.width},
                       {"height", s.height},
                       {"maximized", s.maximized},
                       {"visible", s.visible},
                       {"decorated", s.decorated},
                       {"fullscreen", s.fullscreen}};
  }
  std::string text = document.dump(2) + "\n";

  // Replaced whole, so a crash mid-write keeps the old state; errors are dropped.
  (void)store_private_file(*file_, text);
}

}  // namespace ov::gui
