// Suite mode's shared state: the app-window counter, files waiting for new app windows, and
// each app's remembered window place (places.json).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry.h"
#include "platform/state_registry.h"
#include "platform/window.h"

namespace ov {

struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;  // logical units
  std::uint32_t h = 0;  // logical units
  bool maximized = false;

  bool operator==(const Place&) const = default;
};

inline constexpr std::string_view kHubAppId = "veltrim";

struct Suite {
  std::filesystem::path root;
  std::optional<std::filesystem::path> places_path;
  std::mutex pending_launch_mutex;
  std::map<std::string, std::vector<std::string>> pending_launch;  // by window label
  std::mutex places_mutex;
  std::map<std::string, Place> places;  // by app id
  std::atomic<std::uint32_t> next_window{1};
  bool suite = false;
};

template <>
struct StateName<Suite> {
  static constexpr const char* value = "windows::Suite";
};

using PlaceTable = std::map<std::string, Place>;

// "veltrim" for `main`, the app of an `app-<app>-<n>` label, else nothing.
std::optional<std::string> app_id_of_label(std::string_view label);

// places.json text to a table; nothing when any part of it is invalid.
std::optional<PlaceTable> parse_places(std::string_view text);
// The table as compact places.json text.
std::string places_json(const PlaceTable& places);

struct LoadedPlaces {
  std::optional<std::filesystem::path> places_path;
  PlaceTable places;
};
// places.json in the data folder (none: memory only); a missing or invalid file gives no places.
LoadedPlaces load_places(const std::optional<std::filesystem::path>& data_dir);

// The Suite object setup registers: app folder, places from the data folder, suite flag.
std::shared_ptr<Suite> load_suite(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& data_dir, bool suite);

// A live window's place, or nothing when its position or size cannot be read.
std::optional<Place> window_place(const Window& window);

// The place when some monitor shows enough of it (64 x 32 physical pixels), else nothing.
std::optional<Place> visible_place(const std::optional<Place>& place,
                                   const std::vector<Monitor>& monitors);

// Stores the app's place and rewrites places.json (write errors are dropped).
void remember_place(Suite& suite, const std::string& app_id, const Place& place);

}  // namespace ov
