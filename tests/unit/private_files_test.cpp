// The person's folders and the shell's own files in them are theirs alone, whatever the umask:
// folders 0700, files 0600; what is not a folder of the user's is never followed or changed.
#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "fake/fake_app.h"
#include "files/grants.h"
#include "protocol/shell_config.h"
#include "updates/settings.h"
#include "windows/suite.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A uid that differs from root's, used only as the new owner and group when the root-only test
// gives a folder away.
constexpr uid_t kNobody = 65534;

// The mode bits of what stands at `path`, links not followed; nothing when nothing stands there.
std::optional<mode_t> mode_of(const fs::path& path) {
  // lstat reports a symlink's own mode rather than its target's, so a link never passes for the
  // folder it points to.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a directory made with mode 02775 (st_mode 042775) yields 02775.
  return info.st_mode & 07777;
}

// Each test runs under the given umask, as a person's session usually does (022).
class PrivateFiles : public ::testing::Test {
 protected:
  // umask returns the previous mask, kept for TearDown. Under 022, plain creation gives 0755
  // folders and 0644 files, so a 0700 or 0600 result shows the code tightens modes past what the
  // umask alone would give.
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }

  TempDir dir;

 private:
  mode_t saved_umask_ = 0;
};

// Each case builds what stands at the path, then expects make_private_folder to succeed and leave
// the stated mode. Only group and other bits are cleared: 0755 becomes 0700, 0555 becomes 0500,
// and 02775 becomes 02700 with setgid kept.
TEST_F(PrivateFiles, AFolderOfTheUsersIsMadeOrTightened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> make;  // what stands there before
    mode_t mode;                                       // the folder's mode after
  };
  const Case cases[] = {
      {"missing", [](auto&) {}, 0700},
      {"readable by all", [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 0755); }, 0700},
      {"open to the group", [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 0770); },
       0700},
      {"searchable by others", [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 0701); },
       0700},
      {"already private", [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 0700); }, 0700},
      // Only rights of others are taken; the person's own and the special bits stay as set.
      {"read-only for its owner",
       [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 0555); }, 0500},
      {"setgid, for the group of its files",
       [](auto& f) { fs::create_directory(f), ::chmod(f.c_str(), 02775); }, 02700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder under the temporary directory, so no case sees another's
    // leftovers.
    const fs::path folder = dir / c.name;
    c.make(folder);
    EXPECT_TRUE(make_private_folder(folder));
    EXPECT_EQ(mode_of(folder), c.mode);
  }
}

TEST_F(PrivateFiles, MissingFoldersAboveAreMadePrivateAndExistingOnesAreLeft) {
  // The top folder is set to 0755 explicitly, so the last check can tell it was left alone
  // whatever mode TempDir gave it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path folder = dir / "share" / "deeper" / "com.orvane.desktop";
  // A trailing slash names the same folder.
  EXPECT_TRUE(make_private_folder(folder.string() + "//"));
  // The folder and both missing folders above it must come out 0700, not the 0755 the 022 umask
  // would give.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "share"), 0700u);
  EXPECT_EQ(mode_of(dir / "share" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "a folder that was there is not the shell's";
}

TEST_F(PrivateFiles, WhatIsNoFolderOfTheUsersIsLeftAsItIsAndNothingFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> make;
  };
  const Case cases[] = {
      {"a link to a folder",
       [](auto& f, auto& e) {
         fs::create_directory(e), ::chmod(e.c_str(), 0755), fs::create_directory_symlink(e, f);
       }},
      {"a link to nothing", [](auto& f, auto& e) { fs::create_directory_symlink(e, f); }},
      {"a plain file", [](auto& f, auto&) { write_text(f, "x"), ::chmod(f.c_str(), 0644); }},
  };
  // Each case is tried with and without a trailing slash. A trailing slash makes path lookup
  // follow a final symlink, so both spellings must be refused. For the dangling link, the target's
  // mode is nullopt before and must stay nullopt, which shows nothing was created through the
  // link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    const fs::path elsewhere = dir / (std::string(c.name) + " (target)");
    c.make(folder, elsewhere);
    const auto before = mode_of(folder);
    const auto target_before = mode_of(elsewhere);
    for (const std::string& name : {folder.string(), folder.string() + "/"}) {
      EXPECT_FALSE(make_private_folder(name)) << name;
      EXPECT_EQ(mode_of(folder), before) << name;
      EXPECT_EQ(mode_of(elsewhere), target_before) << name << ": nothing is changed or made there";
    }
  }
}

TEST_F(PrivateFiles, AFolderOfAnotherUserIsLeftAsItIs) {
  // Only root may chown a folder to another user, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const fs::path folder = dir / "theirs";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(make_private_folder(folder));
  EXPECT_EQ(mode_of(folder), 0755u);
}

TEST_F(PrivateFiles, AFolderMadeThroughALinkAboveItIsTheUsersAndTheLinksTargetIsLeft) {
  // XDG_DATA_HOME may well be a link to another disk.
  const fs::path real = dir / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  // The link stands above the folder being made. It is followed, so the new folder lands inside
  // real, while real itself existed before and keeps its 0755.
  fs::create_directory_symlink(real, dir / "share");
  EXPECT_TRUE(make_private_folder(dir / "share" / "com.orvane.desktop"));
  EXPECT_EQ(mode_of(real / "com.orvane.desktop"), 0700u);
  EXPECT_EQ(mode_of(real), 0755u);
}

// Each case sets its umask only around store_private_file and restores it at once, so setup and
// checks run under the fixture's 022. A umask of 0277 would turn a plain create with mode 0600
// into 0400, so a 0600 result shows the mode does not come from the umask.
TEST_F(PrivateFiles, TheShellsFilesAre0600WhateverStoodThere) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the file's mode before, when there is one
  };
  const Case cases[] = {
      {"new, usual umask", 022, std::nullopt},
      {"new, no umask", 0, std::nullopt},
      {"new, a umask that takes the owner's rights", 0277, std::nullopt},
      {"replacing one readable by all", 022, 0644},
      {"replacing one writable by all", 0, 0666},
      {"replacing a private one", 022, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    const fs::path file = folder / "grants.json";
    if (c.existing) {
      write_text(file, "old");
      ::chmod(file.c_str(), *c.existing);
    }
    const mode_t outer = ::umask(c.umask);
    const int error = store_private_file(file, "new content");
    ::umask(outer);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_text(file), "new content");
    EXPECT_EQ(mode_of(folder), 0700u);
    // Exactly one entry means the stored file is the only thing left in its folder after the
    // write.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
  }
}

// Three callers that persist state each go through their own API. Each is run twice so both a
// fresh write and an overwrite are covered.
TEST_F(PrivateFiles, GrantsPlacesAndTheUpdateChoiceAreWrittenPrivately) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path& data)> write;
  };
  const Case cases[] = {
      {"grants", "grants.json",
       [](auto& data) { grant_file(*load_grants(data), "/home/ada/plan.ovdraw"); }},
      {"places", "places.json",
       [](auto& data) {
         remember_place(*load_suite("/app", data, true), "draw", {1, 2, 300, 200});
       }},
      {"the update choice", "updates.json",
       [](auto& data) {
         updates::store_auto_choice(*updates::load_updates(ShellConfig{}, data), true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data folder and its parent are both missing before the first write.
    const fs::path data = dir / c.name / "com.orvane.desktop";
    // Once into a new folder, then over a file and in a folder an earlier version left open.
    c.write(data);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / c.file), 0600u);
    // Between the writes, the folder and file are loosened to 0755 and 0644. The second write must
    // tighten the existing folder and the replaced file again.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((data / c.file).c_str(), 0644), 0);
    c.write(data);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / c.file), 0600u);
  }
}

}  // namespace
}  // namespace ov
