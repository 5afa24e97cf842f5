/*
 * Keeps each app's remembered window place, keyed by app id. parse_places reads places.json text
 * all-or-nothing and places_json writes it back; load_places and load_suite fill the shared Suite
 * at setup. While windows run, window_place reads a live window, visible_place keeps a place only
 * when one monitor shows enough of it, and remember_place stores it under places_mutex and
 * rewrites the file.
 */
#include "windows/suite.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json_value.h"
#include "platform/private_files.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

constexpr std::string_view kPlacesFile = "places.json";

// Digits with at most one leading '+', value within 32 bits unsigned (leading zeros allowed).
bool is_window_number(std::string_view text) {
  // Only one '+' is stripped, so "++1" fails and a lone "+" becomes empty and fails. The check
  // after each digit stops as soon as the value passes 32 bits: "4294967295" passes, "4294967296"
  // fails, and "007" passes.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return true;
}

std::optional<std::int32_t> read_i32(const JsonValue& value) {
  auto v = value.int_in(std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> read_u32(const JsonValue& value) {
  auto v = value.uint_at_most(std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Place> place_from_fields(const JsonValue& x, const JsonValue& y, const JsonValue& w,
                                       const JsonValue& h, const JsonValue& maximized) {
  auto px = read_i32(x);
  auto py = read_i32(y);
  auto pw = read_u32(w);
  auto ph = read_u32(h);
  // Every field must be in range, and maximized must be a JSON bool, so 0 or 1 is rejected.
  if (!px || !py || !pw || !ph || !maximized.is_bool()) return std::nullopt;
  return Place{*px, *py, *pw, *ph, maximized.as_bool()};
}

// A Place as an object with all five keys (others skipped; one of the five twice is an error)
// or as an array of exactly the five values in field order.
std::optional<Place> parse_place(const JsonValue& value) {
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() != 5) return std::nullopt;
    return place_from_fields(items[0], items[1], items[2], items[3], items[4]);
  }
  if (!value.is_object()) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"x", "y", "w", "h", "maximized"};
  const JsonValue* fields[5] = {};
  for (const auto& [key, member] : value.members()) {
    auto it = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (it == std::end(kKeys)) continue;
    // The slot index is the key's position in kKeys, so fields ends up in x, y, w, h, maximized
    // order, whatever order the object uses.
    auto& slot = fields[it - std::begin(kKeys)];
    if (slot) return std::nullopt;
    slot = &member;
  }
  for (const auto* field : fields) {
    if (!field) return std::nullopt;
  }
  return place_from_fields(*fields[0], *fields[1], *fields[2], *fields[3], *fields[4]);
}

// Replaced whole, like the shell's other settings files; errors are dropped.
void write_places_file(const std::filesystem::path& path, const PlaceTable& places) {
  (void)store_private_file(path, places_json(places));
}

std::uint32_t logical_units(std::uint32_t physical, double scale) {
  double value = static_cast<double>(physical) / scale;
  // NaN, zero and negative results give 0, and a zero scale with a non-zero width gives infinity,
  // which the next test clamps. Otherwise the cast truncates: 1001 at scale 1.5 is 667.33, giving
  // 667.
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// Edges are signed 32-bit sums that wrap around. The overlap itself is taken exactly: wrapped
// back into 32 bits, a place far beyond the last monitor could come out as visible.
std::int32_t wrapping_add(std::int32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b);
}
std::int64_t overlap(std::int32_t start, std::uint32_t length, std::int32_t monitor_start,
                     std::uint32_t monitor_length) {
  // Example: a place at x 100 and width 800 on a monitor at 0 and width 1920 ends at 900 and
  // starts at 100, so it overlaps by 800. Ranges that do not meet give a negative result.
  std::int32_t end =
      std::min(wrapping_add(start, length), wrapping_add(monitor_start, monitor_length));
  return static_cast<std::int64_t>(end) - std::max(start, monitor_start);
}

}  // namespace

std::optional<std::string> app_id_of_label(std::string_view label) {
  if (label == "main") return std::string(kHubAppId);
  constexpr std::string_view kPrefix = "app-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kPrefix.size());
  // The last hyphen splits, so app ids may contain hyphens: "app-my-tool-3" gives "my-tool".
  // "app-3" has no hyphen after the prefix and gives nothing.
  auto hyphen = rest.rfind('-');
  if (hyphen == std::string_view::npos) return std::nullopt;
  if (!is_window_number(rest.substr(hyphen + 1))) return std::nullopt;
  return std::string(rest.substr(0, hyphen));
}

std::optional<PlaceTable> parse_places(std::string_view text) {
  auto root = parse_json_strict(text);
  if (!root || !root->is_object()) return std::nullopt;
  PlaceTable places;
  for (const auto& [app_id, value] : root->members()) {
    auto place = parse_place(value);
    // A single entry that is not a valid place rejects the whole file.
    if (!place) return std::nullopt;
    places[app_id] = *place;  // a later member of the same app wins
  }
  return places;
}

std::string places_json(const PlaceTable& places) {
  std::string out = "{";
  bool first = true;
  for (const auto& [app_id, place] : places) {
    if (!first) out += ',';
    first = false;
    // The app id is quoted as a JSON string. Invalid UTF-8 is replaced rather than thrown on, and
    // non-ASCII is kept as it is.
    out += nlohmann::json(app_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Keys come in the order parse_place expects, and the map yields app ids sorted, so the same
    // table always gives the same text.
    out += ":{\"x\":" + std::to_string(place.x) + ",\"y\":" + std::to_string(place.y) +
           ",\"w\":" + std::to_string(place.w) + ",\"h\":" + std::to_string(place.h) +
           ",\"maximized\":" + (place.maximized ? "true" : "false") + "}";
  }
  out += "}";
  return out;
}

LoadedPlaces load_places(const std::optional<std::filesystem::path>& data_dir) {
  LoadedPlaces loaded;
  // Without a data folder, places_path stays empty, so remember_place keeps places in memory only.
  if (!data_dir) return loaded;
  loaded.places_path = *data_dir / kPlacesFile;
  // A missing or invalid file leaves places empty but keeps the path, so the next remember_place
  // replaces that file.
  if (auto bytes = read_stored_file(*loaded.places_path)) {
    if (auto places = parse_places(as_text(*bytes))) loaded.places = std::move(*places);
  }
  return loaded;
}

std::shared_ptr<Suite> load_suite(const std::filesystem::path& root,
                                  const std::optional<std::filesystem::path>& data_dir,
                                  bool suite) {
  auto state = std::make_shared<Suite>();
  state->root = root;
  auto loaded = load_places(data_dir);
  state->places_path = std::move(loaded.places_path);
  state->places = std::move(loaded.places);
  state->suite = suite;
  return state;
}

std::optional<Place> window_place(const Window& window) {
  auto maximized = window.is_maximized();
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  auto scale = window.scale_factor();
  // The position stays in physical pixels while the size is turned into logical units. An unknown
  // scale counts as 1.0, and an unknown maximized state counts as not maximized.
  double s = scale ? *scale : 1.0;
  return Place{position->x, position->y, logical_units(size->width, s),
               logical_units(size->height, s), maximized ? *maximized : false};
}

std::optional<Place> visible_place(const std::optional<Place>& place,
                                   const std::vector<Monitor>& monitors) {
  if (!place) return std::nullopt;
  for (const auto& monitor : monitors) {
    // Both axes must overlap the same monitor. The first such monitor ends the search, and an
    // empty monitor list gives nothing.
    if (overlap(place->x, place->w, monitor.position.x, monitor.size.width) >= 64 &&
        overlap(place->y, place->h, monitor.position.y, monitor.size.height) >= 32) {
      return place;
    }
  }
  return std::nullopt;
}

void remember_place(Suite& suite, const std::string& app_id, const Place& place) {
  std::lock_guard lock(suite.places_mutex);
  suite.places[app_id] = place;
  // The file is written under the lock, so two writers never interleave their tables.
  if (suite.places_path) write_places_file(*suite.places_path, suite.places);
}

}  // namespace ov
