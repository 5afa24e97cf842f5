/*
 * Checks the window layer's rules through its public functions and a fake app: which addresses
 * count as the app's own, where a popup that is out of reach gets moved, and how the main window's
 * spec and hooks behave once built. The pure tests call is_app_url and popup_placement directly.
 * The fixture tests build the main window with build_app_window and register it in FakeApp. They
 * then drive its navigation, new_window and title_changed hooks and inspect what the fake recorded
 * in opened_urls and in each fake window.
 */
#include "windows/app_window.h"

#include <gtest/gtest.h>

#include "fake/fake_app.h"
#include "files/bridge_script.h"
#include "protocol/shell_config.h"
#include "windows/popup_placement.h"

namespace ov {
namespace {

using testing::FakeApp;

// The scheme is matched without regard to case ("ORVANE" passes), but the host must be exactly
// lowercase localhost with no port or user. Opaque forms such as "orvane:localhost" fail, as do
// the empty string and a bare scheme name.
TEST(IsAppUrl, AllowsTheAppOriginAndLocalDocumentsOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"orvane://localhost/index.html", true},
      {"orvane://localhost", true},
      {"orvane://localhost?x=1", true},
      {"orvane://localhost#top", true},
      {"ORVANE://localhost/a", true},
      {"about:blank", true},
      {"blob:orvane://localhost/1234", true},
      {"data:text/html,hi", true},
      // On this desktop orvane.localhost is plain loopback that any local program can serve.
      {"http://orvane.localhost/index.html", false},
      {"https://orvane.localhost/x", false},
      {"http://orvane.localhost:8080/", false},
      // Other hosts, ports and user information make other origins of the app's scheme.
      {"orvane://elsewhere/index.html", false},
      {"orvane://localhost:8080/", false},
      {"orvane://user@localhost/", false},
      {"orvane://LOCALHOST/", false},
      {"orvane://localhost.example/", false},
      {"orvane://example/localhost", false},
      {"orvane:localhost", false},
      {"orvane:/localhost/x", false},
      {"http://localhost/", false},
      {"https://example.com/", false},
      {"file:///home/x.txt", false},
      {"mailto:someone@example.com", false},
      {"", false},
      {"orvane", false},
  };
  // Streaming the URL into the failure message names the case that broke, since all cases share
  // one assertion.
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.allowed) << c.url;
}

TEST(PopupPlacement, KeepsReachablePopupsAndCentresLostOnes) {
  // One 1920x1080 monitor at the origin with scale 1.0; the final argument is the monitor to
  // centre on.
  const std::vector<Monitor> one{{"m", {0, 0}, {1920, 1080}, 1.0}};
  const PhysicalSize size{800, 600};
  struct Case {
    PhysicalPosition at;
    // moved is true when popup_placement returns a new placement, and false when it returns
    // nullopt to leave the popup alone.
    bool moved;
  } cases[] = {
      {{1856, 0}, false},  // 64 wide on screen
      {{1860, 0}, true},   // only 60
      {{0, 1048}, false},  // 32 high on screen
      {{0, 1049}, true},  {{-790, 0}, true},
  };
  // At x=1856 an 800-wide popup keeps 1920-1856=64 columns on screen and stays; at 1860 only 60
  // remain and it moves. Vertically 1080-1048=32 rows stay, while 1049 leaves 31. At -790 only 10
  // columns show.
  for (const auto& c : cases) {
    auto move = popup_placement(c.at, size, one, one.front());
    EXPECT_EQ(move.has_value(), c.moved) << c.at.x << "," << c.at.y;
    if (move) {
      // Every moved case lands centred: (1920-800)/2=560 and (1080-600)/2=240, with the size
      // unchanged.
      EXPECT_EQ(move->position.x, 560);
      EXPECT_EQ(move->position.y, 240);
      EXPECT_EQ(move->size.width, 800u);
      EXPECT_EQ(move->size.height, 600u);
    }
  }
}

TEST(PopupPlacement, ShrinksOnlyWhatIsOutOfReach) {
  const std::vector<Monitor> one{{"m", {0, 0}, {1920, 1080}, 1.0}};
  // A 4000x3000 popup at the origin covers the whole monitor, so it is reachable and keeps its
  // oversize.
  EXPECT_FALSE(popup_placement({0, 0}, {4000, 3000}, one, one.front()));
  auto move = popup_placement({5000, 5000}, {4000, 3000}, one, one.front());
  ASSERT_TRUE(move);
  // Once it must move, the size is clamped to the monitor, 1920x1080, and centring then gives
  // (1920-1920)/2=0 on both axes.
  EXPECT_EQ(move->size.width, 1920u);
  EXPECT_EQ(move->size.height, 1080u);
  EXPECT_EQ(move->position.x, 0);
  EXPECT_EQ(move->position.y, 0);
  // Nothing to centre on: the popup stays where it is.
  EXPECT_FALSE(popup_placement({5000, 5000}, {100, 100}, {}, std::nullopt));
  // Overlaps are not added up across monitors.
  const std::vector<Monitor> two{{"a", {0, 0}, {1000, 1000}, 1.0},
                                 {"b", {1000, 0}, {1000, 1000}, 1.0}};
  // The 80-wide popup straddles the seam at x=1000 with 40 columns on each monitor; the two pieces
  // are judged separately, so it still moves.
  EXPECT_TRUE(popup_placement({960, 0}, {80, 10}, two, two.front()));
}

class AppWindowTest : public ::testing::Test {
 protected:
  // The builder's first init script is expected to be this ShellFlags text, so it is registered
  // before any window is built.
  void SetUp() override { app.state().manage(std::make_shared<ShellFlags>(ShellFlags{"FLAGS;"})); }
  FakeApp app;
};

TEST_F(AppWindowTest, BuilderSetsScriptsHooksAndMinimumSize) {
  WindowSpec window_spec =
      build_app_window(app, "main", "orvane://localhost/index.html", "Tessaly");
  EXPECT_EQ(window_spec.label, "main");
  EXPECT_EQ(window_spec.title, "Tessaly");
  // Order matters: the flags script comes before the bridge script.
  ASSERT_EQ(window_spec.init_scripts.size(), 2u);
  EXPECT_EQ(window_spec.init_scripts[0], "FLAGS;");
  EXPECT_EQ(window_spec.init_scripts[1], kBridgeScript);
  ASSERT_TRUE(window_spec.min_inner_size);
  EXPECT_EQ(window_spec.min_inner_size->width, 960);
  EXPECT_EQ(window_spec.min_inner_size->height, 600);

  // navigation returns true to let the webview load the address. An app address loads in place and
  // nothing reaches the system opener.
  EXPECT_TRUE(window_spec.hooks.navigation({"orvane://localhost/other.html", true, false}));
  EXPECT_TRUE(app.opened_urls.empty());
  // A refused external address coming from the app's page goes to the system opener instead.
  EXPECT_FALSE(window_spec.hooks.navigation({"https://example.com/", true, false}));
  EXPECT_EQ(app.opened_urls, std::vector<std::string>{"https://example.com/"});
}

// Who asked decides whether a refused address reaches the system's handlers.
TEST_F(AppWindowTest, OnlyTheAppsOwnPageReachesTheSystemOpener) {
  // from_app_page and user_gesture mirror the NavigationRequest fields. shown is the hook's
  // result, and opened says whether the URL reached app.opened_urls.
  struct Case {
    const char* url;
    bool from_app_page;
    bool user_gesture;
    bool shown;
    bool opened;
  } cases[] = {
      {"orvane://localhost/other.html", false, false, true, false},
      {"https://example.com/", true, false, false, true},
      {"mailto:someone@example.com", true, true, false, true},
      {"http://orvane.localhost:8080/", true, false, false, true},
      // A frame of the page, a document of another origin or another window's page.
      {"https://example.com/", false, true, false, false},
      {"ssh://host", false, false, false, false},
      // A local file only on the person's click or key press.
      {"file:///etc/passwd", true, false, false, false},
      {"FILE:///etc/passwd", true, false, false, false},
      {"file:///home/me/notes.txt", true, true, false, true},
      {"file:///home/me/notes.txt", false, true, false, false},
  };
  ASSERT_TRUE(app.build_window(build_app_window(app, "main", "orvane://localhost/", "T")));
  auto main = app.fake("main");
  for (const auto& c : cases) {
    const NavigationRequest request{c.url, c.from_app_page, c.user_gesture};
    // Each case runs through both the in-place navigation hook and the new_window hook, which must
    // agree. opened_urls is cleared each pass so one run cannot satisfy the next.
    for (bool new_window : {false, true}) {
      app.opened_urls.clear();
      bool shown = new_window ? main->window_spec.hooks.new_window(*main, request, {}) != nullptr
                              : main->window_spec.hooks.navigation(request);
      EXPECT_EQ(shown, c.shown) << c.url << (new_window ? " in a new window" : "");
      EXPECT_EQ(app.opened_urls,
                c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{})
          << c.url << (new_window ? " in a new window" : "");
    }
  }
}

// A window whose document its maker writes shows the maker's page: only the app's page gets one.
TEST_F(AppWindowTest, AWrittenDocumentGetsAWindowOnlyForTheAppsPage) {
  // Documents written by their opener (about:, blob: of any origin, data:) get a window only when
  // the app's page asks. Note "ABOUT:srcdoc" relies on the scheme check ignoring case.
  ASSERT_TRUE(app.build_window(build_app_window(app, "main", "orvane://localhost/", "T")));
  auto main = app.fake("main");
  auto& new_window = main->window_spec.hooks.new_window;
  for (const char* url : {"about:blank", "ABOUT:srcdoc", "blob:https://example.com/0b5e",
                          "blob:orvane://localhost/0b5e", "data:text/html,<p>x"}) {
    // The WindowPtr result converts to bool, so non-null means a window was made.
    EXPECT_TRUE(new_window(*main, {url, true, true}, {})) << url;
    EXPECT_FALSE(new_window(*main, {url, false, true}, {})) << url;
  }
  // The app's own files open for anyone: their documents are the app's.
  EXPECT_TRUE(new_window(*main, {"orvane://localhost/pop.html", false, false}, {}));
  // None of the refused written documents was passed to the system opener either.
  EXPECT_TRUE(app.opened_urls.empty());
}

TEST_F(AppWindowTest, TitleFollowsNonEmptyPageTitles) {
  auto built = app.build_window(build_app_window(app, "main", "orvane://localhost/", "First"));
  ASSERT_TRUE(built);
  auto main = app.fake("main");
  // A whitespace-only title still counts as non-empty and replaces "First"; an empty one is
  // ignored.
  main->window_spec.hooks.title_changed(*main, " ");
  EXPECT_EQ(main->current_title, " ");
  main->window_spec.hooks.title_changed(*main, "");
  EXPECT_EQ(main->current_title, " ");
}

TEST_F(AppWindowTest, PopupsAreNumberedAndGetNoShellScripts) {
  ASSERT_TRUE(app.build_window(build_app_window(app, "main", "orvane://localhost/", "Tessaly")));
  auto main = app.fake("main");
  // Changed so the popup check below can show which title is inherited: the builder's "Tessaly",
  // not the live title.
  main->current_title = "Changed later";

  auto& new_window = main->window_spec.hooks.new_window;
  WindowPtr first = new_window(*main, {"orvane://localhost/pop.html", true, false}, {});
  ASSERT_TRUE(first);
  // An external address goes to the system opener and uses no number.
  EXPECT_FALSE(new_window(*main, {"https://example.com/", true, false}, {}));
  EXPECT_EQ(app.opened_urls.back(), "https://example.com/");
  // Forcing the fake build to fail makes new_window return null. The next label number is still
  // consumed.
  app.build_error = "no more windows";
  EXPECT_FALSE(new_window(*main, {"about:blank", true, false}, {}));
  app.build_error.reset();
  WindowPtr third = new_window(*main, {"about:blank", true, false}, {});
  ASSERT_TRUE(third);

  auto popup = app.fake(first->label());
  // Labels are "popup-" followed by a counter, so the digits start at offset 6.
  EXPECT_EQ(third->label().substr(0, 6), "popup-");
  const auto first_number = std::stoul(first->label().substr(6));
  // first took N and the external address took none. The failed build took N+1, so the third popup
  // is N+2.
  EXPECT_EQ(std::stoul(third->label().substr(6)), first_number + 2);  // the failed build used one
  EXPECT_EQ(popup->current_title, "Tessaly");
  // Popups get none of the main window's scripts, navigation or new_window hooks, or minimum size,
  // but keep a download hook and are related to the main window.
  EXPECT_TRUE(popup->window_spec.init_scripts.empty());
  EXPECT_FALSE(popup->window_spec.hooks.navigation);
  EXPECT_FALSE(popup->window_spec.hooks.new_window);
  EXPECT_FALSE(popup->window_spec.min_inner_size);
  EXPECT_TRUE(popup->window_spec.hooks.download);
  EXPECT_EQ(popup->window_spec.related_to, main.get());
}

TEST_F(AppWindowTest, PopupOutOfReachIsCentredOnTheMainWindowsMonitor) {
  ASSERT_TRUE(app.build_window(build_app_window(app, "main", "orvane://localhost/", "T")));
  auto main = app.fake("main");
  NewWindowFeatures features;
  // 1860 leaves only 60 columns of an 800-wide popup on a 1920-wide monitor, as in the pure
  // placement test.
  features.position = LogicalPosition{1860, 0};
  features.size = LogicalSize{800, 600};
  WindowPtr popup =
      main->window_spec.hooks.new_window(*main, {"about:blank", true, false}, features);
  ASSERT_TRUE(popup);
  auto fake = app.fake(popup->label());
  // The expected 560,240 is the same centre computed in the pure placement test for an 800x600
  // popup on a 1920x1080 monitor.
  EXPECT_EQ(fake->position->x, 560);
  EXPECT_EQ(fake->position->y, 240);
}

}  // namespace
}  // namespace ov
