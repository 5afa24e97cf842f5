/*
 * Tests the shell's start-up on a FakeApp whose resources, data and config folders all lie in a
 * temporary folder. The tests cover how the app folder is chosen between a bin/app folder beside
 * the program and the ORVANE_DESKTOP_ROOT variable, and when the saved window state counts as
 * knowing the main window. They also check which state setup_shell registers, which main window it
 * opens, how launch arguments become pending, granted files, and how a failed window build becomes
 * setup's own error.
 */
#include "main/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake/fake_app.h"
#include "files/grants.h"
#include "files/launch.h"
#include "protocol/shell_config.h"
#include "protocol/site.h"
#include "updates/settings.h"
#include "windows/suite.h"

namespace ov {
namespace {

using testing::FakeApp;
using testing::TempDir;
using testing::write_text;

class SetupTest : public ::testing::Test {
 protected:
  // Every folder points into the temporary folder, so tests write real files there. The variable
  // is cleared first because the process environment outlives a test, and a value set by one test
  // would otherwise decide the next one's app folder.
  void SetUp() override {
    app.resources = dir.path() / "bin";
    app.data = dir.path() / "data";
    app.config = dir.path() / "config";
    unsetenv("ORVANE_DESKTOP_ROOT");
  }
  // Cleared again after each test, since tests set it themselves.
  void TearDown() override { unsetenv("ORVANE_DESKTOP_ROOT"); }

  TempDir dir;
  FakeApp app;
};

// bin/app holds an index.html here, and that alone makes it win over the folder the variable
// names.
TEST_F(SetupTest, AppFolderBesideTheProgramWinsOverTheEnvironment) {
  write_text(dir / "bin/app/index.html", "x");
  setenv("ORVANE_DESKTOP_ROOT", (dir / "elsewhere").c_str(), 1);
  EXPECT_EQ(find_app_folder(app), dir / "bin/app");
}

// The variable's text comes back unchanged, even relative. Once the variable is unset, the result
// is dir/bin/app even though this test wrote no index.html there.
TEST_F(SetupTest, EnvironmentNamesTheAppFolderWhenTheProgramHasNone) {
  setenv("ORVANE_DESKTOP_ROOT", "relative/root", 1);
  EXPECT_EQ(find_app_folder(app), std::filesystem::path("relative/root"));
  unsetenv("ORVANE_DESKTOP_ROOT");
  EXPECT_EQ(find_app_folder(app), dir / "bin/app");
}

// Only a JSON object with a "main" key counts, even when its value is null. Missing, empty,
// invalid or array text gives false, and so does an object holding only other window labels.
TEST_F(SetupTest, MainWindowIsMaximizedUnlessTheStoreKnowsIt) {
  struct Case {
    const char* file;  // nullptr: no file
    bool has_main;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"({"app-draw-1":{}})", false},
      {R"({"main":null})", true},
      {R"({"main":{"x":1}})", true},
  };
  for (const auto& c : cases) {
    // The config folder is wiped each round so a file written by the previous case cannot answer
    // for this one.
    std::filesystem::remove_all(*app.config);
    if (c.file) write_text(*app.config / ".window-state.json", c.file);
    EXPECT_EQ(window_state_has_main(app.config), c.has_main) << (c.file ? c.file : "(none)");
  }
  EXPECT_FALSE(window_state_has_main(std::nullopt));
}

// shell.json sits in bin, beside the app folder bin/app, and its headers are given out of order on
// purpose.
TEST_F(SetupTest, RegistersStateAndOpensTheMainWindow) {
  write_text(dir / "bin/app/index.html", "x");
  write_text(dir / "bin/shell.json", R"({"headers":{"X-B":"2","X-A":"1"},"suite":true})");
  ASSERT_TRUE(setup_shell(app, {}));

  EXPECT_TRUE(app.state().try_get<Suite>());
  EXPECT_TRUE(app.state().try_get<Grants>());
  EXPECT_TRUE(app.state().try_get<Launch>());
  EXPECT_TRUE(app.state().try_get<ShellConfig>());
  EXPECT_TRUE(app.state().try_get<ShellFlags>());
  EXPECT_TRUE(app.state().try_get<updates::Updates>());
  const auto& site = app.state().get<protocol::Site>();
  EXPECT_EQ(site.root, dir / "bin/app");
  // The scheme server sends them in this order: by name, whatever the file's order.
  EXPECT_EQ(site.headers, (std::vector<Header>{{"X-A", "1"}, {"X-B", "2"}}));

  // With no window state file, the main window opens maximized, at 1440 by 900.
  auto main = app.fake("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->window_spec.url, "orvane://localhost/index.html");
  EXPECT_TRUE(main->window_spec.maximized);
  ASSERT_TRUE(main->window_spec.inner_size);
  EXPECT_EQ(main->window_spec.inner_size->width, 1440);
  EXPECT_EQ(main->window_spec.inner_size->height, 900);
  EXPECT_EQ(main->current_title, "Tessaly");
}

// From {"--quiet", b, missing, a}, the flag and the missing file are dropped and the order b, a is
// kept. Each file that is kept is also granted.
TEST_F(SetupTest, LaunchFilesAreGrantedAndWaitForTheMainPage) {
  write_text(dir / "bin/app/index.html", "x");
  write_text(dir / "a.txt", "a");
  write_text(dir / "b.txt", "b");
  const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string();
  ASSERT_TRUE(setup_shell(app, {"--quiet", b, (dir / "missing.txt").string(), a}));
  const auto& launch = app.state().get<Launch>();
  EXPECT_EQ(launch.pending, (std::vector<std::string>{b, a}));
  EXPECT_TRUE(is_granted(app.state().get<Grants>(), a));
  EXPECT_TRUE(app.fake("main")->handler) << "the main window's event handler is attached";
}

// The fake's build error text comes back unchanged as setup_shell's error.
TEST_F(SetupTest, MainWindowBuildFailureIsSetupsError) {
  app.build_error = "no display";
  auto status = setup_shell(app, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "no display");
}

}  // namespace
}  // namespace ov
