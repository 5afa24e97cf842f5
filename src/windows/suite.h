// Suite mode's shared state: the app-window counter, files waiting for new app windows, and
// each app's remembered window place (places.json).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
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

}  // namespace ov
