/*
 * Exercises the suite window commands and window events through a FakeApp whose hub window is
 * labelled "main". The fixture lays out a hub page and two apps, each as apps/<id>/index.html.
 * start() registers the Suite, Grants, Launch and ShellFlags state and then builds the hub, and
 * call dispatches one command and insists on exactly one answer. Opening takes numbers from one
 * counter shared by all apps and hands granted paths to the new window once. Moves and resizes
 * only update the in-memory place table, while close requests and destruction write places.json
 * and notify the hub.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake/fake_app.h"
#include "files/grants.h"
#include "files/launch.h"
#include "main/command_table.h"
#include "protocol/shell_config.h"
#include "protocol/start_url.h"
#include "windows/hub.h"
#include "windows/suite.h"

namespace ov {

// Lets gtest print a Place in failure messages as {x,y,w,h,maximized}; it sits in namespace ov so
// argument-dependent lookup finds it.
static void PrintTo(const Place& p, std::ostream* out) {
  *out << "{" << p.x << "," << p.y << "," << p.w << "," << p.h << "," << p.maximized << "}";
}

namespace {

using testing::FakeApp;
using testing::FakeWindow;
using testing::json_call;
using testing::read_text;
using testing::RecordingResponder;
using testing::TempDir;
using testing::write_text;

// Holds the reply JSON and the error text of one dispatched command, either of which may be empty.
struct Answer {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

// Builds the script the hub is expected to evaluate. The && guard skips the call when the hub page
// has not defined the function. For example, ("app-draw-1", "opened") yields
// ...({"id":"app-draw-1","type":"opened"}).
std::string hub_event(const std::string& label, const std::string& type) {
  return "window.__ovDesktopWindows&&window.__ovDesktopWindows({\"id\":\"" + label +
         "\",\"type\":\"" + type + "\"})";
}

// A window whose state queries all fail.
class UnreadableWindow : public FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  // Through these failures the list command shows the window with an empty title and focused
  // false, and fullscreen only switches on.
  Result<std::string> title() const override { return fail("no title"); }
  Result<bool> is_focused() const override { return fail("no focus state"); }
  Result<bool> is_fullscreen() const override { return fail("no fullscreen state"); }
};

class SuiteWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root() / "apps" / "draw" / "index.html", "<!doctype html>draw");
    write_text(root() / "apps" / "sketch" / "index.html", "<!doctype html>sketch");
    write_text(root() / "index.html", "<!doctype html>hub");
  }

  std::filesystem::path root() const { return dir.path() / "app"; }
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path places_file() const { return data() / "places.json"; }

  // Each call replaces every managed state and builds the hub last. Tests that call start again
  // clear by_label and order first, so the label "main" is free.
  void start(bool suite_mode = true) {
    suite = load_suite(root(), data(), suite_mode);
    app.state().manage(suite);
    grants = std::make_shared<Grants>();
    app.state().manage(grants);
    app.state().manage(std::make_shared<Launch>());
    app.state().manage(std::make_shared<ShellFlags>(ShellFlags{"/* flags */"}));
    hub = add_window("main");
  }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    auto built = app.build_window(std::move(window_spec));
    EXPECT_TRUE(built.ok());
    return app.fake(label);
  }

  // Registers the window straight into by_label and order instead of going through build_window,
  // so an override of FakeWindow can be used.
  void add_unreadable_window(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    auto window = std::make_shared<UnreadableWindow>(std::move(window_spec));
    window->app = &app;
    app.by_label[label] = window;
    app.order.push_back(label);
  }

  // Fails the test unless dispatch_command accepts the call and the responder answered exactly
  // once.
  Answer call(const std::string& name, const std::string& args, WindowPtr from) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(dispatch_command(app, json_call(name, args, std::move(from), responder)));
    EXPECT_EQ(responder->answers, 1) << name;
    Answer answer;
    if (responder->reply) answer.json = responder->reply->json;
    answer.error = responder->error;
    return answer;
  }

  // Wraps the given arguments under the "args" key, and sends from the hub unless another caller
  // is given.
  Answer open(const std::string& open_args, WindowPtr from = nullptr) {
    return call("ov_windows_open", R"({"args":)" + open_args + "}", from ? from : hub);
  }

  // Returns the "id" field of a successful reply, or an empty string when the open failed or the
  // reply has no id.
  std::string opened_label(const std::string& open_args) {
    Answer answer = open(open_args);
    EXPECT_FALSE(answer.error) << open_args << ": " << answer.error.value_or("");
    if (!answer.json) return {};
    auto reply = parse_json_strict(*answer.json);
    return reply && reply->find("id") ? reply->find("id")->as_string() : std::string();
  }

  // Creates a file under dir/files and grants it, so that open accepts its path.
  std::string granted_file(const std::string& name) {
    auto path = dir.path() / "files" / name;
    write_text(path, "content");
    grant_file(*grants, path.string());
    return path.string();
  }

  TempDir dir;
  FakeApp app;
  std::shared_ptr<Suite> suite;
  std::shared_ptr<Grants> grants;
  std::shared_ptr<FakeWindow> hub;
};

// ov_windows_open

TEST_F(SuiteWindows, OpenChecksInOrder) {
  // The checks run in a fixed order: suite mode, then the caller must be the hub, then the id's
  // form, then the app's presence, then the search, then the paths. So
  // {"app":"Draw","search":"bad"} fails as "unknown app" before the search is read. A malformed id
  // gives a bare "unknown app", while a well-formed id with no folder names it ("unknown app
  // paint"). A search must start with "?" and may not hold spaces, "#", "\\", tabs or non-ASCII;
  // 512 characters pass and 514 fail.
  const std::string long_search = "?" + std::string(512, 'a');
  struct Case {
    bool suite_mode;
    const char* caller;
    std::string args;
    std::string error;
  } cases[] = {
      {false, "main", R"({"app":"draw"})", "off: not the suite"},
      {false, "main", R"({"app":"Draw","search":"bad","paths":["/x"]})", "off: not the suite"},
      {false, "app-draw-7", R"({"app":"Draw"})", "off: not the suite"},
      {true, "app-draw-7", R"({"app":"Draw"})", "not_allowed: only the hub opens windows"},
      {true, "account", R"({"app":"draw"})", "not_allowed: only the hub opens windows"},
      {true, "popup-0", R"({"app":"draw"})", "not_allowed: only the hub opens windows"},
      {true, "main", R"({"app":"veltrim"})", "unknown app"},
      {true, "main", R"({"app":"Draw"})", "unknown app"},
      {true, "main", R"({"app":"dr-aw"})", "unknown app"},
      {true, "main", R"({"app":""})", "unknown app"},
      {true, "main", R"({"app":")" + std::string(33, 'a') + R"("})", "unknown app"},
      {true, "main", R"({"app":"../draw"})", "unknown app"},
      {true, "main", R"({"app":"Draw","search":"bad"})", "unknown app"},
      {true, "main", R"({"app":"paint"})", "unknown app paint"},
      {true, "main", R"({"app":"paint","search":"bad","paths":["/x"]})", "unknown app paint"},
      {true, "main", R"({"app":"draw","search":"doc=7"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"?a b"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"?a#b"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"?a\\b"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"?a\tb"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"?\u00e9"})", "bad search"},
      {true, "main", R"({"app":"draw","search":")" + long_search + R"(a"})", "bad search"},
      {true, "main", R"({"app":"draw","search":"bad","paths":["/nowhere/x.txt"]})", "bad search"},
      {true, "main", R"({"app":"draw","paths":["/nowhere/x.txt"]})", "not_allowed: /nowhere/x.txt"},
      {true, "main", R"({"app":"draw","paths":["relative/../x.txt"]})",
       "not_allowed: relative/../x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    app.by_label.clear();
    app.order.clear();
    start(c.suite_mode);
    WindowPtr caller = c.caller == std::string("main") ? hub : add_window(c.caller);
    Answer answer = open(c.args, caller);
    EXPECT_EQ(answer.error, c.error);
    // The counter starts at 1, and none of these refusals consumes a number.
    EXPECT_EQ(suite->next_window.load(), 1u);  // no number used
    EXPECT_TRUE(suite->pending_launch.empty());
    EXPECT_TRUE(hub->evaluated.empty());
    // No window was built: only the hub, plus the extra caller when one was added.
    EXPECT_EQ(app.order.size(), caller == hub ? 1u : 2u);
  }
}

// Arguments are read before any mode or caller check, so each payload gives the same error in both
// modes and from both callers. The array form takes at most three elements, [app, paths, search].
TEST_F(SuiteWindows, OpenReadsItsArgumentsFirstInAnyMode) {
  const std::string invalid = "invalid args `args` for command `ov_windows_open`: ";
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"{}", "command ov_windows_open missing required key args"},
      {R"({"args":null})", invalid + "invalid type: null, expected struct OpenArgs"},
      {R"({"args":"draw"})", invalid + "invalid type: a string, expected struct OpenArgs"},
      {R"({"args":{"app":"draw","app":"draw"}})", invalid + "duplicate field `app`"},
      {R"({"args":{"app":"draw","paths":[],"paths":[]}})", invalid + "duplicate field `paths`"},
      {R"({"args":{"paths":[]}})", invalid + "missing field `app`"},
      {R"({"args":{"app":7}})", invalid + "invalid type: an integer, expected a string"},
      {R"({"args":{"app":"draw","paths":"/x"}})",
       invalid + "invalid type: a string, expected a sequence"},
      {R"({"args":{"app":"draw","paths":null}})",
       invalid + "invalid type: null, expected a sequence"},
      {R"({"args":{"app":"draw","paths":[1]}})",
       invalid + "invalid type: an integer, expected a string"},
      {R"({"args":{"app":"draw","search":null}})",
       invalid + "invalid type: null, expected a string"},
      {R"({"args":[]})", invalid + "invalid length 0, expected struct OpenArgs with 3 elements"},
      {R"({"args":["draw",[],"",1]})",
       invalid + "invalid length 4, expected fewer elements in array"},
      {R"({"args":[7]})", invalid + "invalid type: an integer, expected a string"},
  };
  for (bool suite_mode : {true, false}) {
    app.by_label.clear();
    app.order.clear();
    start(suite_mode);
    auto other = add_window("app-draw-9");
    for (const auto& c : cases) {
      for (WindowPtr caller : {WindowPtr(hub), WindowPtr(other)}) {
        EXPECT_EQ(call("ov_windows_open", c.payload, caller).error, c.error)
            << c.payload << " suite " << suite_mode << " from " << caller->label();
      }
    }
  }
}

// In both argument forms the search is appended verbatim to the app's start URL. An empty search
// adds nothing, a lone "?" is kept, and unknown object keys are ignored, even when repeated.
TEST_F(SuiteWindows, OpenAcceptsBothArgumentFormsAndAllowedSearches) {
  start();
  const std::string page = start_url("apps/draw/index.html");
  const std::string long_search = "?" + std::string(511, 'q');
  struct Case {
    std::string args;
    std::string url;
  } cases[] = {
      {R"({"app":"draw"})", page},
      {R"({"app":"draw","search":""})", page},
      {R"({"app":"draw","search":"?"})", page + "?"},
      {R"({"app":"draw","search":"?doc=7&view=2","other":1,"other":2})", page + "?doc=7&view=2"},
      {R"({"app":"draw","search":")" + long_search + R"("})", page + long_search},
      {R"(["draw"])", page},
      {R"(["draw",[]])", page},
      {R"(["draw",[],"?x=1"])", page + "?x=1"},
  };
  for (const auto& c : cases) {
    std::string label = opened_label(c.args);
    ASSERT_TRUE(app.fake(label)) << c.args;
    EXPECT_EQ(app.fake(label)->window_spec.url, c.url) << c.args;
  }
}

// 32 bytes is the longest accepted id; 33 fails in OpenChecksInOrder. The label takes the form
// app-<id>-<number>.
TEST_F(SuiteWindows, OpenAcceptsA32ByteAppId) {
  const std::string id(32, 'z');
  write_text(root() / "apps" / id / "index.html", "x");
  start();
  EXPECT_EQ(opened_label(R"({"app":")" + id + R"("})"), "app-" + id + "-1");
}

// An app counts only when index.html is a file: a directory of that name, or a folder without it,
// is an unknown app.
TEST_F(SuiteWindows, OpenNeedsTheStartPageFile) {
  std::filesystem::create_directories(root() / "apps" / "paint" / "index.html" / "folder");
  std::filesystem::create_directories(root() / "apps" / "empty");
  start();
  EXPECT_EQ(open(R"({"app":"paint"})").error, "unknown app paint");
  EXPECT_EQ(open(R"({"app":"empty"})").error, "unknown app empty");
}

// The new window gets the start URL plus the search, the app id as its title and the shell flags
// as its first init script. Only the new window gets an event handler, the hub receives one
// "opened" event, and the counter moves on to 2.
TEST_F(SuiteWindows, OpenBuildsTheWindowAndTellsTheHub) {
  start();
  Answer answer = open(R"({"app":"draw","search":"?doc=7"})");
  ASSERT_FALSE(answer.error) << *answer.error;
  EXPECT_EQ(answer.json, R"({"id":"app-draw-1"})");
  auto window = app.fake("app-draw-1");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->window_spec.url, start_url("apps/draw/index.html") + "?doc=7");
  EXPECT_EQ(window->window_spec.title, "draw");
  ASSERT_FALSE(window->window_spec.init_scripts.empty());
  EXPECT_EQ(window->window_spec.init_scripts.front(), "/* flags */");
  EXPECT_TRUE(window->handler);
  EXPECT_FALSE(hub->handler);
  EXPECT_EQ(hub->evaluated, std::vector<std::string>{hub_event("app-draw-1", "opened")});
  EXPECT_EQ(suite->next_window.load(), 2u);
  EXPECT_TRUE(suite->pending_launch.empty());  // no paths, no entry
}

// The counter runs across apps, giving 1, 2, 3, 4 whatever the id. The stored place for "draw" is
// applied to every draw window, while sketch, which has no place, gets no position.
TEST_F(SuiteWindows, OneCounterForAllApps) {
  start();
  suite->places["draw"] = Place{100, 100, 1000, 700, false};
  std::vector<std::string> labels;
  for (const char* id : {"draw", "draw", "sketch", "draw"}) {
    labels.push_back(opened_label(R"({"app":")" + std::string(id) + R"("})"));
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"app-draw-1", "app-draw-2", "app-sketch-3", "app-draw-4"}));
  for (const char* label : {"app-draw-1", "app-draw-2", "app-draw-4"}) {
    const auto& window_spec = app.fake(label)->window_spec;
    ASSERT_TRUE(window_spec.outer_position) << label;
    EXPECT_EQ(window_spec.outer_position->x, 100);
    EXPECT_EQ(window_spec.inner_size->width, 1000);
  }
  EXPECT_FALSE(app.fake("app-sketch-3")->window_spec.outer_position);
  std::vector<std::string> expected;
  for (const auto& label : labels) expected.push_back(hub_event(label, "opened"));
  EXPECT_EQ(hub->evaluated, expected);
}

// Without a usable place the window opens 1440x900, maximized and unpositioned. A place whose
// position lies on a known monitor is used, with its size raised to at least 960x600: 800x500
// becomes 960x600, while 1500x950 is kept. x=2000 fails on a single 1920-wide monitor but passes
// once a second monitor starts at 1920.
TEST_F(SuiteWindows, OpenPlacesTheWindow) {
  const std::vector<Monitor> one{{"m", {0, 0}, {1920, 1080}, 1.0}};
  struct Case {
    const char* name;
    std::optional<Place> place;
    std::optional<std::vector<Monitor>> monitors;
    LogicalSize size;
    std::optional<PhysicalPosition> position;
    bool maximized;
  } cases[] = {
      {"no place", std::nullopt, one, {1440, 900}, std::nullopt, true},
      {"small place",
       Place{100, 100, 800, 500, false},
       one,
       {960, 600},
       PhysicalPosition{100, 100},
       false},
      {"large maximized place",
       Place{-8, 20, 1500, 950, true},
       one,
       {1500, 950},
       PhysicalPosition{-8, 20},
       true},
      {"monitor gone", Place{2000, 100, 800, 500, false}, one, {1440, 900}, std::nullopt, true},
      {"on the second monitor",
       Place{2000, 100, 800, 500, false},
       std::vector<Monitor>{one[0], {"n", {1920, 0}, {1920, 1080}, 1.0}},
       {960, 600},
       PhysicalPosition{2000, 100},
       false},
      {"monitors unknown",
       Place{100, 100, 800, 500, false},
       std::nullopt,
       {1440, 900},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.by_label.clear();
    app.order.clear();
    start();
    if (c.place) suite->places["draw"] = *c.place;
    // A null monitor list stands for monitors that cannot be read, which counts the same as a
    // missing place.
    app.monitor_list = c.monitors;
    auto window = app.fake(opened_label(R"({"app":"draw"})"));
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->window_spec.inner_size);
    EXPECT_EQ(window->window_spec.inner_size->width, c.size.width);
    EXPECT_EQ(window->window_spec.inner_size->height, c.size.height);
    EXPECT_EQ(window->window_spec.outer_position.has_value(), c.position.has_value());
    if (c.position && window->window_spec.outer_position) {
      EXPECT_EQ(window->window_spec.outer_position->x, c.position->x);
      EXPECT_EQ(window->window_spec.outer_position->y, c.position->y);
    }
    EXPECT_EQ(window->window_spec.maximized, c.maximized);
    // Opening remembers nothing; the window's events do.
    EXPECT_FALSE(std::filesystem::exists(places_file()));
  }
}

// Paths are stored under the new label in the order given. An open with any ungranted path is
// refused whole, so the counter stays at 2 and pending_launch keeps only the first entry.
TEST_F(SuiteWindows, OpenHandsGrantedPathsToTheNewWindow) {
  start();
  const std::string first = granted_file("a.txt");
  const std::string second = granted_file("b.ovsheets");
  std::string label =
      opened_label(R"({"app":"draw","paths":[")" + second + R"(",")" + first + R"("]})");
  ASSERT_EQ(label, "app-draw-1");
  EXPECT_EQ(suite->pending_launch[label], (std::vector<std::string>{second, first}));
  EXPECT_TRUE(is_granted(*grants, second));
  EXPECT_TRUE(is_granted(*grants, first));

  // One path not granted: nothing changes.
  Answer refused = open(R"({"app":"draw","paths":[")" + first + R"(","/nowhere/c.txt"]})");
  EXPECT_EQ(refused.error, "not_allowed: /nowhere/c.txt");
  EXPECT_EQ(suite->next_window.load(), 2u);
  EXPECT_EQ(suite->pending_launch.size(), 1u);
}

// ov_launch_files hands a window its pending paths once and removes them. A second call, or a
// window opened without paths, gets an empty array.
TEST_F(SuiteWindows, NewWindowsPageTakesItsPathsOnce) {
  start();
  const std::string sheet = granted_file("plan.ovsheets");
  const std::string beside = (dir.path() / "files" / "beside.png").string();
  write_text(beside, "png");
  EXPECT_FALSE(is_granted(*grants, beside));
  auto with_paths = app.fake(opened_label(R"({"app":"draw","paths":[")" + sheet + R"("]})"));
  auto without = app.fake(opened_label(R"({"app":"draw"})"));
  EXPECT_TRUE(is_granted(*grants, beside));  // re-granted as an opened file: its folder too

  EXPECT_EQ(call("ov_launch_files", "{}", with_paths).json,
            "[" + nlohmann::json(sheet).dump() + "]");
  EXPECT_EQ(call("ov_launch_files", "{}", with_paths).json, "[]");
  EXPECT_EQ(call("ov_launch_files", "{}", without).json, "[]");
}

// A failed build passes the error through but uses up number 1, so the next window is app-draw-2.
// No hub event is sent, no pending entry remains, and the path stays granted.
TEST_F(SuiteWindows, OpenBuildFailureUsesTheNumberOnly) {
  start();
  const std::string path = granted_file("a.txt");
  app.build_error = "the window shell refused";
  EXPECT_EQ(open(R"({"app":"draw","paths":[")" + path + R"("]})").error,
            "the window shell refused");
  EXPECT_TRUE(hub->evaluated.empty());
  EXPECT_EQ(app.order.size(), 1u);
  EXPECT_TRUE(suite->pending_launch.empty());
  EXPECT_TRUE(is_granted(*grants, path));

  app.build_error.reset();
  EXPECT_EQ(opened_label(R"({"app":"draw"})"), "app-draw-2");
}

// The event handler does not hold a strong reference to its window: once the app drops the window,
// nothing keeps it alive.
TEST_F(SuiteWindows, OpenedWindowIsNotKeptAliveByItsHandler) {
  start();
  std::string label = opened_label(R"({"app":"draw"})");
  std::weak_ptr<Window> weak = app.fake(label);
  app.remove_window(label);
  EXPECT_TRUE(weak.expired());
}

// ov_windows_list

TEST_F(SuiteWindows, ListSortsSuiteWindowsHubFirst) {
  // Outside suite mode the list is refused. The windows added before start() exist before the hub
  // is built, so the list does not depend on creation order.
  start(false);
  EXPECT_EQ(call("ov_windows_list", "{}", hub).error, "off: not the suite");

  app.by_label.clear();
  app.order.clear();
  for (const char* label : {"app-draw-2", "account", "popup-0", "app-draw-10"}) {
    add_window(label);
  }
  start();
  hub->current_title = "Hub \"one\"";
  hub->focused = true;
  add_window("app-sketch-3")->current_title = "Sketch";
  add_unreadable_window("app-draw-1");
  // Only the hub and app- windows appear, hub first with app "veltrim", the rest sorted by label
  // bytes, so app-draw-10 comes before app-draw-2. Any window may ask, titles are JSON-escaped,
  // and the unreadable window shows an empty title and focused false.
  EXPECT_EQ(call("ov_windows_list", "{}", app.fake("app-draw-2")).json,
            R"([{"id":"main","app":"veltrim","title":"Hub \"one\"","focused":true},)"
            R"({"id":"app-draw-1","app":"draw","title":"","focused":false},)"
            R"({"id":"app-draw-10","app":"draw","title":"","focused":false},)"
            R"({"id":"app-draw-2","app":"draw","title":"","focused":false},)"
            R"({"id":"app-sketch-3","app":"sketch","title":"Sketch","focused":false}])");
}

TEST_F(SuiteWindows, ListWithOnlyTheHub) {
  start();
  hub->current_title = "Veltrim";
  EXPECT_EQ(call("ov_windows_list", "{}", hub).json,
            R"([{"id":"main","app":"veltrim","title":"Veltrim","focused":false}])");
}

// ov_windows_focus, ov_windows_focus_hub

TEST_F(SuiteWindows, FocusBringsASuiteWindowToTheFront) {
  // Only the hub and existing app- windows can be focused; other labels, like "account", or
  // partial ones are "unknown window". Focusing runs unminimize, show, set_focus in that order,
  // and a set_focus error is returned as is.
  start();
  auto draw = add_window("app-draw-1");
  add_window("account");
  add_window("popup-0");
  draw->minimized = true;
  draw->visible = false;
  struct Case {
    const char* args;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"id":"account"})", "unknown window"},
      {R"({"id":"popup-0"})", "unknown window"},
      {R"({"id":"app-draw-2"})", "unknown window"},
      {R"({"id":"app-draw"})", "unknown window"},
      {R"({})", "command ov_windows_focus missing required key id"},
      {R"({"id":1})",
       "invalid args `id` for command `ov_windows_focus`: invalid type: an "
       "integer, expected a string"},
      {R"({"id":"app-draw-1"})", std::nullopt},
      {R"({"id":"main"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("ov_windows_focus", c.args, draw).error, c.error) << c.args;
  // Only the successful call for this window recorded operations, so refused ids left no trace.
  EXPECT_EQ(draw->operations, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(draw->minimized);
  EXPECT_TRUE(draw->visible);
  EXPECT_TRUE(draw->focused);
  EXPECT_EQ(hub->operations, (std::vector<std::string>{"unminimize", "show", "set_focus"}));

  draw->focus_error = "cannot focus";
  EXPECT_EQ(call("ov_windows_focus", R"({"id":"app-draw-1"})", hub).error, "cannot focus");
  app.remove_window("app-draw-1");
  EXPECT_EQ(call("ov_windows_focus", R"({"id":"app-draw-1"})", hub).error, "unknown window");
}

// Without suite mode both focus commands are refused and nothing is touched, though a missing id
// is still reported first.
TEST_F(SuiteWindows, FocusCommandsNeedSuiteMode) {
  start(false);
  EXPECT_EQ(call("ov_windows_focus", R"({"id":"main"})", hub).error, "off: not the suite");
  EXPECT_EQ(call("ov_windows_focus", R"({})", hub).error,
            "command ov_windows_focus missing required key id");
  EXPECT_EQ(call("ov_windows_focus_hub", "{}", hub).error, "off: not the suite");
  EXPECT_TRUE(hub->operations.empty());
}

// Any window may raise the hub. Its focus error comes back unchanged, and once "main" is gone the
// answer is "no hub".
TEST_F(SuiteWindows, FocusHub) {
  start();
  auto draw = add_window("app-draw-1");
  EXPECT_EQ(call("ov_windows_focus_hub", "{}", draw).error, std::nullopt);
  EXPECT_EQ(hub->operations, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  hub->focus_error = "focus refused";
  EXPECT_EQ(call("ov_windows_focus_hub", "{}", draw).error, "focus refused");
  app.remove_window("main");
  EXPECT_EQ(call("ov_windows_focus_hub", "{}", draw).error, "no hub");
}

// ov_close_window, ov_set_fullscreen

TEST_F(SuiteWindows, CloseWindowClosesOnlyAppAndSignInWindows) {
  // In both modes the command answers null, but it closes only "account" and labels starting with
  // "app-", including "app-" itself. The match is case-sensitive, so "Account" stays open, and
  // "apps" is not an app- label.
  struct Case {
    const char* label;
    bool closes;
  } cases[] = {
      {"main", false}, {"popup-0", false}, {"account", true},  {"app-draw-1", true},
      {"app-", true},  {"apps", false},    {"Account", false},
  };
  for (bool suite_mode : {true, false}) {
    for (const auto& c : cases) {
      app.by_label.clear();
      app.order.clear();
      start(suite_mode);
      auto window = c.label == std::string("main") ? hub : add_window(c.label);
      Answer answer = call("ov_close_window", "{}", window);
      EXPECT_EQ(answer.json, "null") << c.label;
      EXPECT_EQ(window->closed, c.closes) << c.label;
      EXPECT_EQ(app.fake(c.label) == nullptr, c.closes) << c.label;
    }
  }
}

// The current fullscreen state is compared first, so repeated requests do nothing and four calls
// give only two operations. A null "on" is rejected before anything happens.
TEST_F(SuiteWindows, FullscreenFollowsThePage) {
  start(false);
  auto draw = add_window("app-draw-1");
  for (const char* args :
       {R"({"on":true})", R"({"on":true})", R"({"on":false})", R"({"on":false})"}) {
    EXPECT_EQ(call("ov_set_fullscreen", args, draw).json, "null");
  }
  EXPECT_EQ(draw->operations, (std::vector<std::string>{"fullscreen_on", "fullscreen_off"}));
  EXPECT_EQ(call("ov_set_fullscreen", R"({"on":null})", draw).error,
            "invalid args `on` for command `ov_set_fullscreen`: invalid type: null, expected a "
            "boolean");
  EXPECT_EQ(draw->operations.size(), 2u);

  // State unreadable: only switching on is done.
  add_unreadable_window("app-draw-2");
  auto unreadable = app.fake("app-draw-2");
  call("ov_set_fullscreen", R"({"on":false})", unreadable);
  EXPECT_TRUE(unreadable->operations.empty());
  call("ov_set_fullscreen", R"({"on":true})", unreadable);
  EXPECT_EQ(unreadable->operations, std::vector<std::string>{"fullscreen_on"});
}

// Window events

TEST_F(SuiteWindows, MovesAndResizesChangeOnlyTheTable) {
  // Moves and resizes store the physical position with the size divided by the scale: 1500x900 at
  // 1.5 becomes 1000x600. The maximized flag is read from the window each time. A missing position
  // leaves the last entry unchanged, and no file or hub event results.
  start();
  auto window = app.fake(opened_label(R"({"app":"draw"})"));
  window->maximized = false;
  window->position = PhysicalPosition{30, 40};
  window->size = PhysicalSize{1500, 900};
  window->scale = 1.5;
  window->fire(WindowEventKind::Moved);
  EXPECT_EQ(suite->places["draw"], (Place{30, 40, 1000, 600, false}));
  window->maximized = true;
  window->fire(WindowEventKind::Resized);
  EXPECT_EQ(suite->places["draw"], (Place{30, 40, 1000, 600, true}));
  window->position.reset();
  window->fire(WindowEventKind::Moved);
  EXPECT_EQ(suite->places["draw"], (Place{30, 40, 1000, 600, true}));
  EXPECT_FALSE(std::filesystem::exists(places_file()));
  EXPECT_EQ(hub->evaluated.size(), 1u);  // only "opened"
}

// A close request writes the table as it is at that moment, read from the window.
TEST_F(SuiteWindows, ClosingAnAppWindowRemembersItsPlace) {
  start();
  const std::string path = granted_file("a.txt");
  std::string label = opened_label(R"({"app":"draw","paths":[")" + path + R"("]})");
  auto window = app.fake(label);
  ASSERT_TRUE(window);
  window->maximized = false;
  window->position = PhysicalPosition{10, 20};
  window->size = PhysicalSize{1200, 800};

  window->fire(WindowEventKind::CloseRequested);
  EXPECT_EQ(parse_places(read_text(places_file())),
            (PlaceTable{{"draw", {10, 20, 1200, 800, false}}}));

  // Destruction writes the table entry again, drops unread paths and tells the hub.
  std::filesystem::remove(places_file());
  suite->places["draw"] = Place{1, 2, 1100, 700, true};
  window->fire(WindowEventKind::Destroyed);
  EXPECT_EQ(parse_places(read_text(places_file())),
            (PlaceTable{{"draw", {1, 2, 1100, 700, true}}}));
  EXPECT_FALSE(suite->pending_launch.count(label));
  EXPECT_EQ(hub->evaluated.back(), hub_event(label, "closed"));
}

// A window that never stored a place writes no file on destruction, but the hub is still told it
// closed.
TEST_F(SuiteWindows, DestroyedWithoutAPlaceWritesNothing) {
  start();
  auto window = app.fake(opened_label(R"({"app":"draw"})"));
  window->fire(WindowEventKind::Destroyed);
  EXPECT_FALSE(std::filesystem::exists(places_file()));
  EXPECT_EQ(hub->evaluated.back(), hub_event("app-draw-1", "closed"));
}

// ov_close_window on an app window takes the whole path: the place is stored with the window's
// current state (here 1440x900, maximized), the file is written, the window is removed and the hub
// hears "closed".
TEST_F(SuiteWindows, CloseSelfRunsTheWholeCloseRoad) {
  start();
  auto window = app.fake(opened_label(R"({"app":"sketch"})"));
  window->position = PhysicalPosition{-5, 7};
  EXPECT_EQ(call("ov_close_window", "{}", window).json, "null");
  EXPECT_EQ(parse_places(read_text(places_file())),
            (PlaceTable{{"sketch", {-5, 7, 1440, 900, true}}}));
  EXPECT_FALSE(app.fake("app-sketch-1"));
  EXPECT_EQ(hub->evaluated, (std::vector<std::string>{hub_event("app-sketch-1", "opened"),
                                                      hub_event("app-sketch-1", "closed")}));
}

// Places are keyed by app id, so whichever window stores last wins. The first close request
// overwrites the second window's move, then the second close request brings x back to 2.
TEST_F(SuiteWindows, TheLastStoredPlaceOfAnAppWins) {
  start();
  auto first = app.fake(opened_label(R"({"app":"draw"})"));
  auto second = app.fake(opened_label(R"({"app":"draw"})"));
  first->position = PhysicalPosition{1, 1};
  second->position = PhysicalPosition{2, 2};
  second->fire(WindowEventKind::Moved);
  first->fire(WindowEventKind::CloseRequested);
  EXPECT_EQ(suite->places["draw"].x, 1);
  second->fire(WindowEventKind::CloseRequested);
  EXPECT_EQ(parse_places(read_text(places_file()))->at("draw").x, 2);
}

// Only FocusGained reaches the hub, and none of these events stores a place.
TEST_F(SuiteWindows, EventsTellTheHubAboutFocusOnly) {
  start();
  auto window = app.fake(opened_label(R"({"app":"draw"})"));
  hub->evaluated.clear();
  struct Case {
    WindowEventKind kind;
    std::vector<std::string> evaluated;
  } cases[] = {
      {WindowEventKind::FocusGained, {hub_event("app-draw-1", "focus")}},
      {WindowEventKind::FocusLost, {}},
      {WindowEventKind::ScaleFactorChanged, {}},
      {WindowEventKind::Other, {}},
  };
  for (const auto& c : cases) {
    hub->evaluated.clear();
    window->fire(c.kind);
    EXPECT_EQ(hub->evaluated, c.evaluated) << static_cast<int>(c.kind);
  }
  EXPECT_TRUE(suite->places.empty());
  EXPECT_FALSE(std::filesystem::exists(places_file()));
}

// With the hub gone, events still write places.json and drop pending paths; only the hub
// notifications are lost.
TEST_F(SuiteWindows, EventsAfterTheHubClosedNotifyNobody) {
  start();
  auto window = app.fake(opened_label(R"({"app":"draw"})"));
  suite->pending_launch["app-draw-1"] = {"/x"};
  app.remove_window("main");
  window->fire(WindowEventKind::FocusGained);
  window->fire(WindowEventKind::CloseRequested);
  window->fire(WindowEventKind::Destroyed);
  EXPECT_TRUE(std::filesystem::exists(places_file()));
  EXPECT_TRUE(suite->pending_launch.empty());
  EXPECT_EQ(hub->evaluated.size(), 1u);  // the "opened" from before
}

// The event JSON has no spaces, and a label with several dashes passes through unchanged.
TEST_F(SuiteWindows, NotifyHubWritesTheEventCompactly) {
  start();
  notify_hub(app, "focus", "app-a-b-3");
  EXPECT_EQ(hub->evaluated,
            std::vector<std::string>{"window.__ovDesktopWindows&&window.__ovDesktopWindows("
                                     R"({"id":"app-a-b-3","type":"focus"}))"});
}

}  // namespace
}  // namespace ov
