#include "platform/posix/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake/fake_app.h"

namespace ov {
namespace {

using testing::read_text;
using testing::TempDir;
using namespace std::chrono_literals;

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(dir / "runtime");
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  static std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  // Waits for the child to end and returns its exit status, for at most 20 s.
  static int reap(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the installer did not end";
    return -1;
  }
  std::vector<std::string> folders_left() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "runtime")) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Installer, RunsPrivatelyAndDetachedWithItsArguments) {
  const auto marker = dir / "marker";
  const std::string script =
      "#!/bin/sh\n"
      "{ printf '%s\\n' \"$@\"\n"
      "  cut -d' ' -f6 /proc/$$/stat\n"
      "  readlink /proc/$$/fd/0\n"
      "  stat -c '%a %u' \"$0\" \"$(dirname \"$0\")\"\n"
      "} > '" +
      marker.string() + ".part' && mv '" + marker.string() + ".part' '" + marker.string() + "'\n";
  auto started = launch_installer(bytes_of(script), {"/opt/app/orvane-desktop", "two words"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->file.parent_path().parent_path(), dir / "runtime");
  EXPECT_EQ(reap(started->pid), 0);

  std::istringstream lines(read_text(marker));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(got, (std::vector<std::string>{"/opt/app/orvane-desktop", "two words",
                                           std::to_string(started->pid),  // its own session
                                           "/dev/null", "700 " + uid, "700 " + uid}));
}

TEST_F(Installer, ABadInstallerLeavesNothingBehind) {
  auto started = launch_installer(bytes_of("\x7f"
                                           "ELF but not really"),
                                  {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("cannot start the installer: "), std::string::npos)
      << started.error();
  EXPECT_TRUE(folders_left().empty());
}

TEST_F(Installer, UsesTheNextFolderWhenOneIsUnusable) {
  setenv("XDG_RUNTIME_DIR", (dir / "missing").c_str(), 1);
  setenv("TMPDIR", (dir / "runtime").c_str(), 1);
  auto started = launch_installer(bytes_of("#!/bin/sh\nexit 3\n"), {});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->file.parent_path().parent_path(), dir / "runtime");
  int status = reap(started->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

}  // namespace
}  // namespace ov
