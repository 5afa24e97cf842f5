/*
 * Unit tests for the window-suite helpers: reading app ids from window labels, reading and writing
 * the saved place table as JSON, loading a suite from a data folder, storing places, turning a
 * window's physical geometry into a logical Place, and keeping only places a monitor shows enough
 * of. Each test runs one function over a table of cases and compares against expected values.
 * FakeWindow, TempDir and the text-file helpers come from the fake app. The place table travels
 * from parse_places through load_suite into remember_place, which writes it back with places_json.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fake/fake_app.h"
#include "windows/suite.h"

namespace ov {

// Lets gtest print a Place as {x,y,w,h,maximized} in failure messages. It must live in namespace
// ov so argument-dependent lookup finds it for ov::Place.
static void PrintTo(const Place& p, std::ostream* out) {
  *out << "{" << p.x << "," << p.y << "," << p.w << "," << p.h << "," << p.maximized << "}";
}

namespace {

using testing::FakeWindow;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The cases expect "main" to give "veltrim" and "app-<id>-<n>" to give <id>, split at the last
// dash: "app-a-b-3" gives "a-b" and "app-draw--1" gives "draw-". The number may carry one leading
// plus and leading zeros but must fit an unsigned 32-bit value, so 4294967295 passes and
// 4294967296 fails. Case, trailing spaces and a missing number all fail.
TEST(AppIdOfLabel, ReadsHubAndAppLabelsOnly) {
  struct Case {
    const char* label;
    std::optional<std::string> app;
  } cases[] = {
      {"main", "veltrim"},
      {"app-draw-1", "draw"},
      {"app-a-b-3", "a-b"},
      {"app--1", ""},
      {"app-draw--1", "draw-"},
      {"app-draw-+7", "draw"},
      {"app-draw-007", "draw"},
      {"app-draw-4294967295", "draw"},
      {"app-draw-000004294967295", "draw"},
      {"app-draw-4294967296", std::nullopt},
      {"app-draw-99999999999999999999", std::nullopt},
      {"app-draw-", std::nullopt},
      {"app-draw-+", std::nullopt},
      {"app-draw-++7", std::nullopt},
      {"app-draw-x1", std::nullopt},
      {"app-draw-1 ", std::nullopt},
      {"app-draw", std::nullopt},
      {"app-", std::nullopt},
      {"Main", std::nullopt},
      {"main ", std::nullopt},
      {"App-draw-1", std::nullopt},
      {"account", std::nullopt},
      {"popup-0", std::nullopt},
      {"", std::nullopt},
  };
  // The label is streamed into the message so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(app_id_of_label(c.label), c.app) << c.label;
}

// Object and array forms read to the same Place. Object keys may come in any order, and unknown
// keys with nested values are skipped. A repeated app key keeps its last value, but a repeated
// field inside one object fails. Any bad entry turns the whole result into nullopt rather than
// dropping that entry: a BOM, trailing text, a missing field, a non-bool flag, a wrong array
// length, fractions, exponents, strings, null, or x/y outside int32 and w/h outside uint32.
TEST(PlacesJson, ReadsObjectAndArrayFormsStrictly) {
  // A negative x checks signed reading. The same Place is expected from each well-formed spelling
  // below.
  const Place draw{-5, 10, 800, 600, true};
  struct Case {
    const char* text;
    std::optional<PlaceTable> table;
  } cases[] = {
      {"{}", PlaceTable{}},
      {R"({"draw":{"x":-5,"y":10,"w":800,"h":600,"maximized":true}})", PlaceTable{{"draw", draw}}},
      {R"({"draw":[-5,10,800,600,true]})", PlaceTable{{"draw", draw}}},
      {R"({"draw":{"maximized":true,"h":600,"w":800,"y":10,"x":-5}})", PlaceTable{{"draw", draw}}},
      {R"({"draw":{"x":-5,"note":{"a":[1,{"b":null}]},"y":10,"w":800,"h":600,"maximized":true}})",
       PlaceTable{{"draw", draw}}},
      {" \t\r\n{\"draw\":[-5,10,800,600,true]} \n", PlaceTable{{"draw", draw}}},
      {R"({"draw":[1,1,1,1,false],"sketch":[0,0,0,0,false],"draw":[-5,10,800,600,true]})",
       PlaceTable{{"draw", draw}, {"sketch", {0, 0, 0, 0, false}}}},
      {R"({"a":[-2147483648,2147483647,0,4294967295,false]})",
       PlaceTable{
           {"a",
            {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0,
             std::numeric_limits<std::uint32_t>::max(), false}}}},
      // Any fault empties the whole table.
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{} x", std::nullopt},
      {R"({"ok":[1,1,1,1,true],"draw":{"x":1,"y":1,"w":1,"h":1}})", std::nullopt},
      {R"({"draw":[1,1,1,1,1]})", std::nullopt},
      {R"({"draw":[1,1,1,1]})", std::nullopt},
      {R"({"draw":[1,1,1,1,true,0]})", std::nullopt},
      {R"({"draw":{"x":1,"x":1,"y":1,"w":1,"h":1,"maximized":true}})", std::nullopt},
      {R"({"draw":[2147483648,0,0,0,true]})", std::nullopt},
      {R"({"draw":[0,-2147483649,0,0,true]})", std::nullopt},
      {R"({"draw":[0,0,-1,0,true]})", std::nullopt},
      {R"({"draw":[0,0,0,4294967296,true]})", std::nullopt},
      {R"({"draw":[1.0,0,0,0,true]})", std::nullopt},
      {R"({"draw":[0,0,1e2,0,true]})", std::nullopt},
      {R"({"draw":[0,0,0,0,null]})", std::nullopt},
      {R"({"draw":["0",0,0,0,true]})", std::nullopt},
      {R"({"draw":null})", std::nullopt},
      {R"({"draw":"here"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_places(c.text), c.table) << c.text;
}

// Output is compact with fields in x,y,w,h,maximized order, and a quote inside a key is escaped
// with a backslash.
TEST(PlacesJson, WritesCompactObjectsThatReadBack) {
  EXPECT_EQ(places_json({}), "{}");
  EXPECT_EQ(places_json({{"draw", {-5, 10, 800, 600, true}}}),
            R"({"draw":{"x":-5,"y":10,"w":800,"h":600,"maximized":true}})");
  EXPECT_EQ(places_json({{"a\"b", {0, 0, 1, 2, false}}}),
            R"({"a\"b":{"x":0,"y":0,"w":1,"h":2,"maximized":false}})");
  // -2147483647 - 1 spells the int32 minimum without an int literal that overflows; with
  // 4294967295u it checks that both range ends survive the round trip.
  PlaceTable table{{"draw", {-2147483647 - 1, 7, 4294967295u, 0, false}},
                   {"sketch", {3, -4, 960, 600, true}}};
  EXPECT_EQ(parse_places(places_json(table)), table);
}

// With no data folder there is no places_path and the table stays empty. The third argument comes
// back as suite, next_window starts at 1 and pending_launch starts empty.
TEST(LoadSuite, ReadsPlacesFromTheDataFolder) {
  TempDir dir;
  const auto data = dir / "data";

  auto memory_only = load_suite(dir / "app", std::nullopt, true);
  EXPECT_EQ(memory_only->root, dir / "app");
  EXPECT_FALSE(memory_only->places_path);
  EXPECT_TRUE(memory_only->places.empty());
  EXPECT_TRUE(memory_only->suite);
  EXPECT_EQ(memory_only->next_window.load(), 1u);
  EXPECT_TRUE(memory_only->pending_launch.empty());

  // A missing file still sets places_path, so later writes know where to go.
  auto missing = load_suite(dir / "app", data, false);
  EXPECT_EQ(missing->places_path, data / "places.json");
  EXPECT_TRUE(missing->places.empty());
  EXPECT_FALSE(missing->suite);

  write_text(data / "places.json", R"({"draw":[1,2,3,4,true]})");
  EXPECT_EQ(load_suite(dir / "app", data, true)->places,
            (PlaceTable{{"draw", {1, 2, 3, 4, true}}}));

  write_text(data / "places.json", R"({"draw":[1,2,3,4,true],"sketch":[1,2,3,4,1]})");
  // One bad entry empties the table, but the path is kept.
  auto invalid = load_suite(dir / "app", data, true);
  EXPECT_TRUE(invalid->places.empty());
  EXPECT_EQ(invalid->places_path, data / "places.json");
}

// Each call updates the in-memory table and rewrites the whole file. Nested folders such as
// deep/data are created as needed.
TEST(RememberPlace, StoresTheTableAndRewritesTheFile) {
  TempDir dir;
  const auto data = dir / "deep" / "data";
  auto suite = load_suite(dir / "app", data, true);

  remember_place(*suite, "draw", {1, 2, 1000, 700, false});
  EXPECT_EQ(read_text(data / "places.json"),
            R"({"draw":{"x":1,"y":2,"w":1000,"h":700,"maximized":false}})");

  // The last stored place of an app wins; other apps' places stay.
  remember_place(*suite, "sketch", {0, 0, 960, 600, true});
  remember_place(*suite, "draw", {5, 6, 1200, 800, true});
  const PlaceTable expected{{"draw", {5, 6, 1200, 800, true}}, {"sketch", {0, 0, 960, 600, true}}};
  EXPECT_EQ(suite->places, expected);
  EXPECT_EQ(parse_places(read_text(data / "places.json")), expected);

  // An invalid file is replaced by the table in memory.
  write_text(data / "places.json", "not json");
  // The invalid file loaded as an empty table, so the rewrite replaces it with just the new entry.
  auto reloaded = load_suite(dir / "app", data, true);
  remember_place(*reloaded, "draw", {9, 9, 999, 666, false});
  EXPECT_EQ(parse_places(read_text(data / "places.json")),
            (PlaceTable{{"draw", {9, 9, 999, 666, false}}}));

  // Without a data folder the place is kept only in memory.
  auto memory_only = load_suite(dir / "app", std::nullopt, true);
  remember_place(*memory_only, "draw", {1, 1, 1, 1, false});
  EXPECT_EQ(memory_only->places.size(), 1u);
}

TEST(RememberPlace, IgnoresAnUnwritableFile) {
  TempDir dir;
  // A directory named places.json makes the write fail. The test expects no throw and an in-memory
  // table that is still updated.
  std::filesystem::create_directories(dir / "data" / "places.json");  // a folder in the way
  auto suite = load_suite(dir / "app", dir / "data", true);
  remember_place(*suite, "draw", {1, 1, 1, 1, false});
  EXPECT_EQ(suite->places.size(), 1u);
}

// Position passes through unchanged while size is divided by scale and truncated: 1500/1.5 = 1000
// and 1001/2.0 = 500.5 becomes 500. An unreadable scale keeps the physical size. Results clamp to
// the uint32 range: kMax/0.5 saturates to kMax and 10/0 is infinite, so it also gives kMax. 0/0 is
// NaN and gives 0, as do negative and NaN scales. A missing position or size gives nullopt.
TEST(WindowPlace, ReadsPhysicalPositionAndLogicalSize) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
    std::optional<double> scale;
    bool maximized;
    std::optional<Place> place;
  } cases[] = {
      {"150%", PhysicalPosition{-10, 20}, PhysicalSize{1500, 900}, 1.5, false,
       Place{-10, 20, 1000, 600, false}},
      {"maximized", PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0, true,
       Place{0, 0, 1920, 1080, true}},
      {"truncated", PhysicalPosition{3, 4}, PhysicalSize{1001, 601}, 2.0, false,
       Place{3, 4, 500, 300, false}},
      {"scale unreadable", PhysicalPosition{3, 4}, PhysicalSize{1001, 601}, std::nullopt, false,
       Place{3, 4, 1001, 601, false}},
      {"tiny scale saturates", PhysicalPosition{0, 0}, PhysicalSize{kMax, 10}, 0.5, false,
       Place{0, 0, kMax, 20, false}},
      {"zero scale", PhysicalPosition{0, 0}, PhysicalSize{10, 0}, 0.0, false,
       Place{0, 0, kMax, 0, false}},
      {"negative scale", PhysicalPosition{0, 0}, PhysicalSize{10, 10}, -1.0, false,
       Place{0, 0, 0, 0, false}},
      {"nan scale", PhysicalPosition{0, 0}, PhysicalSize{10, 10}, nan, false,
       Place{0, 0, 0, 0, false}},
      {"no position", std::nullopt, PhysicalSize{10, 10}, 1.0, false, std::nullopt},
      {"no size", PhysicalPosition{0, 0}, std::nullopt, 1.0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh FakeWindow per case keeps fields from leaking between rows.
    FakeWindow window(WindowSpec{});
    window.position = c.position;
    window.size = c.size;
    window.scale = c.scale;
    window.maximized = c.maximized;
    EXPECT_EQ(window_place(window), c.place) << c.name;
  }
}

// A place is kept when a single monitor shows at least 64 pixels of its width and 32 of its
// height. At x 1856 the left monitor shows 1920 - 1856 = 64, so it is kept; at 1860 only 60 shows.
// At y 1048, 32 rows show; at 1049, 31. The overlap is counted per monitor, so 40 pixels on each
// of two monitors is not enough.
TEST(VisiblePlace, KeepsPlacesAMonitorShowsEnough) {
  const Monitor left{"left", {0, 0}, {1920, 1080}, 1.0};
  const Monitor right{"right", {1920, 0}, {1920, 1080}, 1.0};
  const Monitor negative{"negative", {-1920, -200}, {1920, 1080}, 1.0};
  struct Case {
    const char* name;
    std::optional<Place> place;
    std::vector<Monitor> monitors;
    bool kept;
  } cases[] = {
      {"60 wide", Place{1860, 0, 800, 600, false}, {left}, false},
      {"64 wide", Place{1856, 0, 800, 600, false}, {left}, true},
      {"32 high", Place{0, 1048, 800, 600, false}, {left}, true},
      {"31 high", Place{0, 1049, 800, 600, false}, {left}, false},
      {"left of the monitor", Place{-800, 0, 800, 600, false}, {left}, false},
      {"40 on each of two", Place{1880, 0, 80, 600, false}, {left, right}, false},
      {"second monitor", Place{2000, 100, 800, 600, true}, {left, right}, true},
      {"negative coordinates", Place{-1000, -100, 800, 600, false}, {left, negative}, true},
      {"no monitors", Place{0, 0, 800, 600, false}, {}, false},
      {"no place", std::nullopt, {left}, false},
      // Edges that wrap around past the 32-bit range never make a place visible.
      {"wrapped right edge", Place{2147483647, 0, 800, 600, false}, {left}, false},
      {"wrapped edges",
       Place{2147483600, 0, 100, 600, false},
       {Monitor{"far", {2147483000, 0}, {1000, 1080}, 1.0}},
       false},
      {"wrapped bottom edge", Place{0, 2147483600, 800, 600, false}, {left}, false},
      {"huge size", Place{0, 0, 4294967295u, 4294967295u, false}, {left}, false},
  };
  for (const auto& c : cases) {
    auto kept = visible_place(c.place, c.monitors);
    EXPECT_EQ(kept.has_value(), c.kept) << c.name;
    // A kept place comes back unchanged, not moved or resized.
    if (kept) EXPECT_EQ(*kept, *c.place) << c.name;
  }
}

}  // namespace
}  // namespace ov
