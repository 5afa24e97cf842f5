/*
 * Tests for launch_installer, which writes installer bytes into a fresh folder under the first
 * usable base folder (XDG_RUNTIME_DIR, else TMPDIR) and starts them as a child with the given
 * arguments. The fixture points XDG_RUNTIME_DIR at a private temporary "runtime" folder and
 * restores both variables afterwards, so each test can redirect the base folders freely. Each test
 * runs a small shell script or program, reaps the child with reap, and then checks the marker file
 * the child wrote, its exit status, or the file and folder launch_installer reports. An optional
 * third argument to launch_installer is called with the written path before the start, which lets
 * a test change the file system in that gap.
 */
#include "platform/posix/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake/fake_app.h"

namespace ov {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using namespace std::chrono_literals;

class Installer : public ::testing::Test {
 protected:
  // Records each variable's value, or its absence, before touching anything, so TearDown can bring
  // back exactly what was there, including leaving a variable unset.
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(dir / "runtime");
    // Every test starts with XDG_RUNTIME_DIR usable, so an installer folder lands in dir/runtime
    // unless a test redirects it.
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  }
  // Restores unset variables with unsetenv rather than setting them to an empty string, which
  // would be a different environment for later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // The span points into the caller's string, so that string must outlive every use of the span,
  // here the launch_installer call.
  static std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  // Waits for the child to end and returns its exit status, for at most 20 s.
  static int reap(pid_t pid) {
    // Polls with WNOHANG every 10 ms instead of blocking, so a child that hangs fails the test
    // after 20 s instead of stalling the whole run; the returned status is raw, so 0 means a
    // normal exit with code 0.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the installer did not end";
    return -1;
  }
  // Lists the entries left directly in dir/runtime, where launch_installer creates its per-run
  // folders while XDG_RUNTIME_DIR points there.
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
  // The script reads itself back through its $0, from a command of its own, as a
  // self-extracting installer does.
  const std::string script =
      "#!/bin/sh\n"
      "{ printf '%s\\n' \"$@\"\n"
      "  cut -d' ' -f6 /proc/$$/stat\n"
      "  readlink /proc/$$/fd/0\n"
      "  stat -L -c '%i' \"$0\"\n"
      "  tail -n 1 \"$0\"\n"
      "} > '" +
      marker.string() + ".part' && mv '" + marker.string() + ".part' '" + marker.string() +
      "'\nexit 0\n# the payload\n";
  auto started = launch_installer(bytes_of(script), {"/opt/app/orvane-desktop", "two words"});
  ASSERT_TRUE(started) << started.error();
  // The file sits in a folder of its own, and that folder sits in the base folder.
  EXPECT_EQ(started->file.parent_path().parent_path(), dir / "runtime");
  // Only an exit code of 0 shows the script reached its last command after writing the marker.
  EXPECT_EQ(reap(started->pid), 0);

  std::istringstream lines(read_text(marker));
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(started->file.c_str(), &file), 0);
  ASSERT_EQ(::stat(started->file.parent_path().c_str(), &folder), 0);
  // Expected lines in the script's order: the two arguments unchanged, including the one with a
  // space, the session id, standard input, the script's inode as the shell reached it by $0, and
  // the file's last line.
  EXPECT_EQ(got,
            (std::vector<std::string>{"/opt/app/orvane-desktop", "two words",
                                      std::to_string(started->pid),  // its own session
                                      "/dev/null", std::to_string(file.st_ino), "# the payload"}));
  // Both the installer and its folder must be readable, writable and runnable only by the current
  // user.
  for (const auto* info : {&file, &folder}) {
    EXPECT_EQ(info->st_mode & 07777, 0700u);
    EXPECT_EQ(info->st_uid, ::getuid());
  }
}

// Libraries open descriptors without close-on-exec (the web engine's random devices and memory
// monitor), and the shell may have been given some: the installer gets none of them.
TEST_F(Installer, InheritsNoDescriptorButItsOwnFile) {
  const auto listing = dir / "descriptors";
  // find writes the listing itself: a redirection would have the shell keep a copy of its
  // output among the descriptors listed.
  const std::string script = "#!/bin/sh\nfind /proc/$$/fd -mindepth 1 -fprintf '" +
                             listing.string() + ".part' '%f %l\\n' && mv '" + listing.string() +
                             ".part' '" + listing.string() + "'\n";
  // All of these are opened without close-on-exec and stay open while the installer starts, so any
  // that leaked would show up in the child's listing.
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked_file, 0);
  // One far above the others.
  const int leaked_high = ::dup2(leaked_file, 1000);
  ASSERT_EQ(leaked_high, 1000);

  auto started = launch_installer(bytes_of(script), {});
  // Closed in the parent straight after the start, before the assertion, so a failed launch does
  // not leak them into later tests.
  for (int fd : {leaked_pipe[0], leaked_pipe[1], leaked_file, leaked_high}) ::close(fd);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(reap(started->pid), 0);

  std::istringstream lines(read_text(listing));
  std::string number, target;
  std::vector<int> standard;
  int own = 0;
  // Each line is a descriptor number and the target its /proc link points to.
  while (lines >> number >> target) {
    const int fd = std::stoi(number);
    // Descriptors 0 to 2 are counted separately; every descriptor above them must resolve to the
    // installer file itself.
    if (fd <= 2) {
      standard.push_back(fd);
      continue;
    }
    // Its own file, as it inherited it and as its interpreter opened it again by /dev/fd/N.
    EXPECT_EQ(target, started->file.string()) << "descriptor " << fd;
    ++own;
  }
  // All three standard descriptors must be present, so the child does not reuse one of them for
  // something else.
  EXPECT_EQ(standard, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(own, 1);
}

TEST_F(Installer, AProgramRunsFromItsBytesWithItsArguments) {
  // The bytes of a real ELF program, not a script, so this checks that a binary runs from its copy
  // and gets the arguments after its own name.
  auto started = launch_installer(bytes_of(read_text("/bin/sh")), {"-c", "exit 5"});
  ASSERT_TRUE(started) << started.error();
  int status = reap(started->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
}

// Another user's moves between the write and the start, played here by the test itself: what
// runs is still the file that was written.
TEST_F(Installer, WhatRunsIsTheFileThatWasWritten) {
  const auto marker = dir / "marker";
  // Builds a script that writes the given word into the marker by the same write-then-rename step
  // as above.
  auto writes = [&](const std::string& word) {
    return "#!/bin/sh\necho " + word + " > '" + marker.string() + ".part' && mv '" +
           marker.string() + ".part' '" + marker.string() + "'\n";
  };
  // The planted file is a runnable script that would write "replaced", so a wrong start shows up
  // as a different marker.
  auto plant = [&](const std::filesystem::path& file) {
    write_text(file, writes("replaced"));
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> move;
  } cases[] = {
      {"the file replaced",
       [&](const std::filesystem::path& file) {
         // Renaming a new file over the written path gives the path a different inode while the
         // written file stays open elsewhere.
         plant(file.string() + ".new");
         std::filesystem::rename(file.string() + ".new", file);
       }},
      {"the folder replaced",
       [&](const std::filesystem::path& file) {
         const auto folder = file.parent_path();
         // Moving the folder aside and recreating it under the same name leaves the original path
         // pointing at a planted file in a new folder.
         std::filesystem::rename(folder, folder.string() + "-moved");
         std::filesystem::create_directory(folder);
         plant(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker is removed first so the check below reads what this case's child wrote, not what
    // the previous case left.
    std::filesystem::remove(marker);
    std::filesystem::path written;
    auto started =
        launch_installer(bytes_of(writes("written")), {}, [&](const std::filesystem::path& file) {
          // The hook receives the path just written, before the child starts, and stores it so the
          // returned file can be compared with it.
          written = file;
          c.move(file);
        });
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->file, written);
    EXPECT_EQ(reap(started->pid), 0);
    // "written" rather than "replaced" proves the child ran the bytes launch_installer wrote,
    // whatever now sits at that path.
    EXPECT_EQ(read_text(marker), "written\n");
  }
}

// Folders in which someone else could rename or replace the installer between its write and
// its start are passed over like folders that cannot be written.
TEST_F(Installer, UnsafeBaseFoldersArePassedOver) {
  // Two cases need chown to another owner, which only succeeds as root; as any other user they are
  // skipped.
  const bool root = ::geteuid() == 0;
  const auto folder = [&](const std::string& name, std::filesystem::perms mode) {
    const auto path = dir / name;
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, mode);
    return path.string();
  };
  using std::filesystem::perms;
  struct Case {
    const char* what;
    std::function<std::string()> make;
    bool only_as_root = false;
  } cases[] = {
      {"shared without the sticky bit", [&] { return folder("shared", perms::all); }},
      {"writable by the group",
       [&] { return folder("group", perms::owner_all | perms::group_all); }},
      {"a link to a private folder",
       [&] {
         // The link's target is a private folder, yet the link itself must still be refused as a
         // base folder.
         std::filesystem::create_directory_symlink(folder("real", perms::owner_all), dir / "link");
         return (dir / "link").string();
       }},
      {"a link, written with a trailing slash",
       [&] {
         std::filesystem::create_directory_symlink(folder("real2", perms::owner_all),
                                                   dir / "link2");
         // A trailing slash makes path lookups follow the link, so this checks the link is still
         // seen as a link.
         return (dir / "link2").string() + "/";
       }},
      {"a file",
       [&] {
         write_text(dir / "file", "");
         return (dir / "file").string();
       }},
      {"another user's folder",
       [&] {
         auto path = folder("other", perms::owner_all | perms::group_read | perms::group_exec |
                                         perms::others_read | perms::others_exec);
         // Hands the folder to a different owner so the current user cannot write in it even
         // though the mode looks ordinary.
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       true},
      {"a sticky folder of another user",
       [&] {
         auto path = folder("sticky", perms::all | perms::sticky_bit);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.only_as_root && !root) continue;
    SCOPED_TRACE(c.what);
    const std::string unsafe = c.make();
    // Every case makes XDG_RUNTIME_DIR unsafe while TMPDIR stays usable, so passing over means
    // falling back to dir/runtime.
    setenv("XDG_RUNTIME_DIR", unsafe.c_str(), 1);
    setenv("TMPDIR", (dir / "runtime").c_str(), 1);
    auto started = launch_installer(bytes_of("#!/bin/sh\nexit 0\n"), {});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->file.parent_path().parent_path(), dir / "runtime");
    EXPECT_EQ(reap(started->pid), 0);
    std::error_code not_a_folder;
    // The error_code overload yields no entries for the file case instead of throwing, so only
    // real leftovers in a folder fail the test.
    for (const auto& entry : std::filesystem::directory_iterator(unsafe, not_a_folder)) {
      ADD_FAILURE() << "left in the unsafe folder: " << entry.path();
    }
    // Removes this case's installer folder so the next case starts with dir/runtime in a known
    // state.
    std::filesystem::remove_all(started->file.parent_path());
  }
}

TEST_F(Installer, ABadInstallerLeavesNothingBehind) {
  // Starts like an ELF header but is not a valid program, so the write succeeds and only the start
  // fails.
  auto started = launch_installer(bytes_of("\x7f"
                                           "ELF but not really"),
                                  {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("cannot start the installer: "), std::string::npos)
      << started.error();
  // After a failed start the folder and file it had created must be gone from dir/runtime.
  EXPECT_TRUE(folders_left().empty());
}

TEST_F(Installer, UsesTheNextFolderWhenOneIsUnusable) {
  // The path does not exist, so the installer must fall back to TMPDIR instead of failing.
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
