/*
 * Tests for choosing launch files from command-line arguments and for the ov_launch_files command
 * by which a window collects its files. launch_files_from_args keeps an argument only if it names
 * an existing regular file, joined to the working folder when relative, without normalising it,
 * and drops options and any path with ".." in it. The command hands the main window the Launch
 * state's pending list once and marks it ready; other windows get and clear their own entry in
 * Suite::pending_launch, keyed by window label.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake/fake_app.h"
#include "files/launch.h"
#include "main/command_table.h"
#include "windows/suite.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::RecordingResponder;
using testing::TempDir;
using testing::write_text;

using Paths = std::vector<std::string>;

TEST(LaunchFileRule, PicksExistingRegularFiles) {
  TempDir dir;
  const fs::path work = dir / "work";
  write_text(work / "notes.txt", "n");
  write_text(dir / "x.txt", "x");
  write_text(dir / "b.txt", "b");
  write_text(dir / "a" / "keep", "");
  fs::create_directories(dir / "folder");
  fs::create_symlink(work / "notes.txt", work / "link.txt");
  // Absolute test paths are built on this string so that double slashes and ".." stay exactly as
  // written.
  const std::string base = dir.path().native();

  struct Case {
    std::string arg;
    std::optional<std::string> file;
  };
  const std::vector<Case> cases = {
      {"--quiet", std::nullopt},
      {"-", std::nullopt},
      {"notes.txt", (work / "notes.txt").native()},
      {"./notes.txt", (work / "./notes.txt").native()},  // not normalised
      {"link.txt", (work / "link.txt").native()},        // links are followed
      {base + "/folder", std::nullopt},
      {base + "/x.txt", base + "/x.txt"},
      {base + "//x.txt", base + "//x.txt"},
      {"missing.txt", std::nullopt},
      {"", std::nullopt},
      {"../x.txt", std::nullopt},
      {base + "/a/../b.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    Paths expected;
    if (c.file) expected.push_back(*c.file);
    EXPECT_EQ(launch_files_from_args({c.arg}, work), expected) << "arg: " << c.arg;
  }

  // Several arguments at once: the kept ones come out in argument order.
  EXPECT_EQ(
      launch_files_from_args({"--quiet", "notes.txt", base + "/folder", base + "/x.txt"}, work),
      (Paths{(work / "notes.txt").native(), base + "/x.txt"}));
  // An unreadable working folder leaves relative arguments relative: never launch files.
  EXPECT_EQ(launch_files_from_args({"notes.txt", base + "/x.txt"}, fs::path()),
            Paths{base + "/x.txt"});
}

class LaunchFilesCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(suite);
    app.state().manage(launch);
  }
  WindowPtr window(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    return *app.build_window(window_spec);
  }
  // Sends ov_launch_files from the given window and returns the JSON reply, or an empty string if
  // none came.
  std::string ask(const WindowPtr& from) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(
        dispatch_command(app, testing::json_call("ov_launch_files", "{}", from, responder)));
    // Exactly one answer must arrive before dispatch_command returns.
    EXPECT_EQ(responder->answers, 1);  // runs at once
    EXPECT_FALSE(responder->error);
    return responder->reply ? responder->reply->json : "";
  }

  FakeApp app;
  std::shared_ptr<Suite> suite = std::make_shared<Suite>();
  std::shared_ptr<Launch> launch = std::make_shared<Launch>();
};

TEST_F(LaunchFilesCommand, MainTakesPendingOnceAndBecomesReady) {
  launch->pending = {"/w/a.txt", "/w/b \"q\".txt"};
  auto main = window("main");
  // The second name's quotes come back escaped as JSON.
  EXPECT_EQ(ask(main), R"(["/w/a.txt","/w/b \"q\".txt"])");
  EXPECT_TRUE(launch->ready);
  EXPECT_TRUE(launch->pending.empty());
  // A second ask gets an empty list, and the state stays ready.
  EXPECT_EQ(ask(main), "[]");
  EXPECT_TRUE(launch->ready);
}

TEST_F(LaunchFilesCommand, OtherWindowsTakeTheirSuiteEntry) {
  suite->pending_launch["app-sketch-1"] = {"/d/one.png", "/d/two.png"};
  suite->pending_launch["app-sketch-2"] = {"/d/other.png"};
  launch->pending = {"/main/only.txt"};
  auto app_window = window("app-sketch-1");
  // Only the asking window's entry is returned, and a second ask shows it was taken.
  EXPECT_EQ(ask(app_window), R"(["/d/one.png","/d/two.png"])");
  EXPECT_EQ(ask(app_window), "[]");
  // Windows with no entry, whether app windows or others, get an empty list.
  EXPECT_EQ(ask(window("app-paint-3")), "[]");
  EXPECT_EQ(ask(window("account")), "[]");
  // Other windows' entries, the main pending list and the ready flag are left alone.
  EXPECT_EQ(suite->pending_launch.count("app-sketch-2"), 1u);
  EXPECT_FALSE(launch->ready);
  EXPECT_EQ(launch->pending, Paths{"/main/only.txt"});
}

}  // namespace
}  // namespace ov
