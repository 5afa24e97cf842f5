// The window-state store: the last geometry of the tracked windows, kept in
// `.window-state.json` in the configuration folder as an object keyed by window label.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/window_state_file.h"

namespace ov::gui {

struct SavedWindowState {
  // Outer position and inner size in physical pixels, of the window when it was last neither
  // maximized nor fullscreen.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

class WindowStateStore {
 public:
  // Reads the file now; a missing or broken file gives an empty store.
  WindowStateStore(std::optional<std::filesystem::path> file,
                   std::function<bool(const std::string& label)> filter);

  bool tracks(const std::string& label) const;
  std::optional<SavedWindowState> saved(const std::string& label) const;
  // Keeps a tracked window's latest state for the next write.
  void remember(const std::string& label, const SavedWindowState& state);
  // Writes every kept entry (entries of labels not seen this run stay as they were). Errors are
  // dropped: a lost save only costs the next start its restore.
  void write() const;

 private:
  std::optional<std::filesystem::path> file_;
  std::function<bool(const std::string& label)> filter_;
  std::map<std::string, SavedWindowState> states_;
};

}  // namespace ov::gui
