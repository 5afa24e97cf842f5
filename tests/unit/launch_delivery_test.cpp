/*
 * Tests for delivering paths opened with the application to its main page, and for saving the main
 * window's geometry after it moves or resizes. Until the Launch state is ready,
 * deliver_opened_paths queues paths in pending; once ready, it evaluates a call to
 * window.__ovDesktopOpen in the main window, and in both cases records a file grant for each path.
 * on_second_launch turns a second start's arguments, resolved against that start's working folder,
 * into the same delivery and brings the main window forward. Geometry saving works by generations:
 * only a resize or move bumps the generation, and a delayed save runs only if no newer event came.
 */
#include "main/launch_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_app.h"
#include "files/grants.h"
#include "files/launch.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;
using testing::write_text;

using Paths = std::vector<std::string>;

class Delivery : public ::testing::Test {
 protected:
  // Registers the shared Grants and Launch objects in the app state, where the delivery code looks
  // them up; the tests then read them directly.
  void SetUp() override {
    app.state().manage(grants);
    app.state().manage(launch);
  }
  std::shared_ptr<testing::FakeWindow> main_window() {
    WindowSpec window_spec;
    window_spec.label = "main";
    app.build_window(window_spec);
    return app.fake("main");
  }

  FakeApp app;
  std::shared_ptr<Grants> grants = std::make_shared<Grants>();
  std::shared_ptr<Launch> launch = std::make_shared<Launch>();
};

TEST_F(Delivery, BeforeTheMainPageAsksThePathsWait) {
  auto main = main_window();
  // Two deliveries before the page asked: paths pile up in arrival order.
  deliver_opened_paths(app, {"/d/Set.ovsheets", "/e/a.txt"});
  deliver_opened_paths(app, {"/e/b.txt"});
  EXPECT_EQ(launch->pending, (Paths{"/d/Set.ovsheets", "/e/a.txt", "/e/b.txt"}));
  // File grants come out newest first, and only the .ovsheets file's folder gets a folder grant
  // here.
  EXPECT_EQ(grants->lists.files, (Paths{"/e/b.txt", "/e/a.txt", "/d/Set.ovsheets"}));
  EXPECT_EQ(grants->lists.dirs, Paths{"/d"});
  EXPECT_TRUE(main->evaluated.empty());
}

TEST_F(Delivery, AfterTheMainPageAskedThePageIsCalled) {
  auto main = main_window();
  launch->ready = true;
  // One path holds quotes and the other a byte that is not valid UTF-8.
  deliver_opened_paths(app, {"/e/a \"b\".txt", "/e/bad\xFF.txt"});
  ASSERT_EQ(main->evaluated.size(), 1u);
  // Quotes are escaped as JSON and the invalid byte becomes U+FFFD in the call; the guard keeps
  // the call harmless if the page has no __ovDesktopOpen.
  EXPECT_EQ(main->evaluated[0],
            "window.__ovDesktopOpen&&window.__ovDesktopOpen([\"/e/a \\\"b\\\".txt\",\"/e/"
            "bad\xEF\xBF\xBD.txt\"])");
  EXPECT_TRUE(launch->pending.empty());
  // Once ready, nothing is queued, and the path that could not be passed to the page unchanged
  // gets no grant.
  EXPECT_EQ(grants->lists.files, Paths{"/e/a \"b\".txt"});  // the lossy path has no key
}

TEST_F(Delivery, WithoutAMainWindowTheGrantsStay) {
  launch->ready = true;
  // Ready but no main window: the paths are not queued, yet the grant is still recorded.
  deliver_opened_paths(app, {"/e/a.txt"});
  EXPECT_TRUE(launch->pending.empty());
  EXPECT_EQ(grants->lists.files, Paths{"/e/a.txt"});
}

TEST_F(Delivery, NothingToDeliverDoesNothing) {
  auto main = main_window();
  launch->ready = true;
  // An empty list must not produce an empty call to the page.
  deliver_opened_paths(app, {});
  EXPECT_TRUE(main->evaluated.empty());
}

TEST_F(Delivery, SecondStartDeliversItsFilesAndBringsMainForward) {
  TempDir dir;
  write_text(dir / "second" / "a.txt", "a");
  auto main = main_window();
  main->minimized = true;
  deliver_opened_paths(app, {"/first/x.txt"});
  // The program name is skipped, the flag and the file that does not exist are dropped, and
  // "a.txt" resolves against the second start's folder.
  on_second_launch(app, {"/usr/bin/orvane", "-flag", "a.txt", "missing.txt"},
                   (dir / "second").native());
  // Not ready yet, so the resolved path joins the one queued from the first delivery.
  EXPECT_EQ(launch->pending, (Paths{"/first/x.txt", (dir / "second" / "a.txt").native()}));
  EXPECT_EQ(main->operations, (Paths{"unminimize", "set_focus"}));
  EXPECT_FALSE(main->minimized);

  launch->ready = true;
  // The focus failure must not stop the delivery that follows.
  main->focus_error = "focus refused";  // ignored
  // After the page is ready, the path goes straight to the page instead of the queue, so the queue
  // keeps its two earlier entries.
  on_second_launch(app, {"/usr/bin/orvane", (dir / "second" / "a.txt").native()}, "/");
  ASSERT_EQ(main->evaluated.size(), 1u);
  EXPECT_EQ(main->evaluated[0], "window.__ovDesktopOpen&&window.__ovDesktopOpen([\"" +
                                    (dir / "second" / "a.txt").native() + "\"])");
  EXPECT_EQ(launch->pending.size(), 2u);
}

TEST_F(Delivery, SecondStartWithoutFilesOrMainWindow) {
  // Only the program name, then no arguments and an empty folder at all: neither queues anything.
  on_second_launch(app, {"/usr/bin/orvane"}, "/");
  on_second_launch(app, {}, "");
  EXPECT_TRUE(launch->pending.empty());
  auto main = main_window();
  main->visible = false;  // a hidden main window stays hidden
  on_second_launch(app, {"/usr/bin/orvane"}, "/");
  // Still unminimized and focused, but never shown.
  EXPECT_EQ(main->operations, (Paths{"unminimize", "set_focus"}));
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(grants->lists.files.empty());
}

TEST(MainLabel, OnlyMain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"main", true},     {"Main", false},    {"main ", false},   {" main", false},
      {"app-x-1", false}, {"account", false}, {"popup-0", false}, {"", false},
  };
  // The match is exact: case, surrounding spaces and other labels all fail.
  for (const auto& [label, main] : cases) EXPECT_EQ(is_main_label(label), main) << label;
}

// Delayed-save threads hold the application until they end, so these apps live as long as the
// process does.
class CountingApp : public FakeApp {
 public:
  // Counts saves instead of writing anything, so the tests can see whether a delayed save ran.
  void save_window_state() override { ++saves; }
  std::atomic<int> saves{0};
};

// Allocated once and never freed, so threads started by earlier events can still reach it after a
// test ends.
CountingApp& lasting_app() {
  static CountingApp* app = new CountingApp();
  return *app;
}

TEST(MainWindowGeometry, OnlyMovesAndResizesStartADelayedSave) {
  CountingApp& app = lasting_app();
  // The generation is shared by the whole process, so the test compares against its value at the
  // start rather than a fixed number.
  const std::uint32_t start = main_window_save_generation();
  for (auto kind :
       {WindowEventKind::CloseRequested, WindowEventKind::Destroyed, WindowEventKind::FocusGained,
        WindowEventKind::FocusLost, WindowEventKind::ScaleFactorChanged, WindowEventKind::Other}) {
    on_main_window_event(app, WindowEvent{kind});
  }
  EXPECT_EQ(main_window_save_generation(), start);
  // Each resize or move bumps the generation by exactly one; the other kinds leave it alone.
  on_main_window_event(app, WindowEvent{WindowEventKind::Resized});
  EXPECT_EQ(main_window_save_generation(), start + 1);
  on_main_window_event(app, WindowEvent{WindowEventKind::Moved});
  EXPECT_EQ(main_window_save_generation(), start + 2);
}

TEST(MainWindowGeometry, ASaveHappensOnlyWhenNoLaterEventCame) {
  CountingApp app;
  const std::uint32_t current = main_window_save_generation();
  // Given the current generation and a hook that does nothing, the save runs before the call
  // returns.
  save_main_window_state_later(app, current, [] {});
  EXPECT_EQ(app.saves, 1);
  // A generation one behind the current one counts as overtaken by a later event, so no save.
  save_main_window_state_later(app, current - 1, [] {});
  EXPECT_EQ(app.saves, 1);
  // An event while this thread sleeps hands the save to the newer thread.
  CountingApp& lasting = lasting_app();
  // The hook sends a move, which bumps the generation after this call captured it, so this call
  // must not save; the newer event's save goes to the lasting app.
  save_main_window_state_later(
      app, current, [&] { on_main_window_event(lasting, WindowEvent{WindowEventKind::Moved}); });
  EXPECT_EQ(app.saves, 1);
}

TEST(MainWindowGeometry, ABurstOfMovesSavesOnce) {
  // Leaked on purpose so the twenty delayed-save threads can still use it after the test returns.
  static CountingApp* app = new CountingApp();
  for (int i = 0; i < 20; ++i) on_main_window_event(*app, WindowEvent{WindowEventKind::Moved});
  // Only the thread of the last event may save; wait for it, however slow the machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the first save shows up or 30 s pass, then checks that only one save happened.
  while (app->saves == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(app->saves, 1);
}

}  // namespace
}  // namespace ov
