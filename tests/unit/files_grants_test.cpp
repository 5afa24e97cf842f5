/*
 * Tests how paths become grant keys and how the Grants store uses them. grant_key turns a path
 * into a comparison key, or refuses it. The grant functions put keys at the front of capped lists,
 * newest first, and is_granted matches a path's key against file keys exactly and against folder
 * keys as a prefix. The lists are written to grants.json on each grant and read back by
 * load_grants. The file also covers check_access and io_error_text.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_app.h"
#include "files/grants.h"

namespace ov {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A key of nullopt means the path is refused and can match nothing.
struct KeyCase {
  const char* path;
  std::optional<std::string> key;
};

// Windows keys are fully lower-cased, and trailing separators are trimmed down to the drive
// ("C:\\" gives "c:"). `/` and `\` are not unified. Any ".." component is refused, as are
// relative, rooted-without-drive and drive-relative paths. A UNC path needs both a server and a
// share. Invalid UTF-8 is replaced with U+FFFD here rather than refused.
TEST(GrantKey, WindowsStyle) {
  const std::vector<KeyCase> cases = {
      {"C:\\Data\\Plan.TXT", "c:\\data\\plan.txt"},
      {"c:\\data\\plan.txt", "c:\\data\\plan.txt"},
      {"C:\\DATA\\PLAN.txt", "c:\\data\\plan.txt"},
      {"C:/Data/Plan.TXT", "c:/data/plan.txt"},  // `/` stays
      {"C:\\Data\\", "c:\\data"},
      {"C:\\Data\\/\\", "c:\\data"},
      {"C:\\", "c:"},
      {"C:/", "c:"},
      {"C:\\Data\\..\\Other\\x.txt", std::nullopt},
      {"C:\\Data\\..", std::nullopt},
      {"C:\\a\\.\\b", "c:\\a\\.\\b"},  // a `.` inside an ordinary path stays
      {"plan.txt", std::nullopt},
      {"\\plan.txt", std::nullopt},
      {"C:plan.txt", std::nullopt},
      {"C:", std::nullopt},
      {"", std::nullopt},
      {"\\\\server\\share\\X", "\\\\server\\share\\x"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/x", "//server/share/x"},
      {"\\\\server", std::nullopt},
      {"\\\\?\\C:\\X", "\\\\?\\c:\\x"},
      {"\\\\?\\C:\\a\\.\\b", std::nullopt},  // verbatim paths report `.`
      {"\\\\?\\UNC\\Server\\Share\\x", "\\\\?\\unc\\server\\share\\x"},
      {"\\\\.\\COM1", "\\\\.\\com1"},
      // Full Unicode lower-casing: final sigma, and one character becoming two.
      {"C:\\ΟΔΟΣ", "c:\\οδος"},
      {"C:\\ΟΔΟΣ\\ΣΑ", "c:\\οδος\\σα"},
      {"C:\\İ", "c:\\i\xCC\x87"},
      {"C:\\Ärger.TXT", "c:\\ärger.txt"},
      {"C:\\bad\xFF", "c:\\bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grant_key(c.path, PathStyle::Windows), c.key) << c.path;
  }
}

// POSIX keys keep their case and keep "." components. Only trailing slashes are trimmed, and the
// root alone has no key. Invalid UTF-8 is refused rather than replaced, so two different byte
// strings cannot share a key.
TEST(GrantKey, PosixStyle) {
  const std::vector<KeyCase> cases = {
      {"/data/Plan.TXT", "/data/Plan.TXT"},  // no case folding
      {"/data/plan.txt", "/data/plan.txt"},
      {"/data/", "/data"},
      {"/data//", "/data"},
      {"/data/./x", "/data/./x"},
      {"/data/.", "/data/."},
      {"/data/..x", "/data/..x"},
      {"/data/../x", std::nullopt},
      {"/data/..", std::nullopt},
      {"/..", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"data/x", std::nullopt},
      {"./x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"/data\\x", "/data\\x"},
      {"/ΟΔΟΣ", "/ΟΔΟΣ"},
      // One key must never stand for two files.
      {"/data/bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grant_key(c.path), c.key) << c.path;
  }
  // The view is ten bytes long, so it includes the NUL byte; a path holding NUL has no key.
  EXPECT_EQ(grant_key(std::string_view("/data/x\0/y", 10)), std::nullopt);
}

struct GrantedCase {
  const char* path;
  bool granted;
};

// "C:/Data/Plan.TXT" keys with `/` and so misses the stored `\` key. A folder key matches itself
// and any path that continues it with either separator. "Projects2" shares the text but not a
// separator boundary, so it does not match.
TEST(IsGranted, WindowsFilesAndFolders) {
  Grants grants;
  grant_file(grants, "C:\\Data\\Plan.TXT", PathStyle::Windows);
  grant_folder(grants, "C:\\Projects\\", PathStyle::Windows);
  EXPECT_EQ(grants.lists.dirs, std::vector<std::string>{"c:\\projects"});
  const std::vector<GrantedCase> cases = {
      {"c:\\data\\plan.txt", true},
      {"C:\\DATA\\PLAN.txt", true},
      {"C:/Data/Plan.TXT", false},
      {"C:\\Data\\other.txt", false},
      {"C:\\Projects", true},
      {"C:\\Projects\\sub\\x.bin", true},
      {"C:\\Projects/x.bin", true},
      {"C:\\Projects2\\x.bin", false},
      {"C:\\Projects\\..\\Data\\x.txt", false},
      {"plan.txt", false},
      {"\\plan.txt", false},
      {"C:plan.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_granted(grants, c.path, PathStyle::Windows), c.granted) << c.path;
  }
}

// The drive root's key "c:" is a prefix of every path on that drive and of no other drive.
TEST(IsGranted, WindowsDriveRootGrantsTheDrive) {
  Grants grants;
  grant_folder(grants, "C:\\", PathStyle::Windows);
  EXPECT_EQ(grants.lists.dirs, std::vector<std::string>{"c:"});
  EXPECT_TRUE(is_granted(grants, "C:\\any\\where.txt", PathStyle::Windows));
  EXPECT_FALSE(is_granted(grants, "D:\\x.txt", PathStyle::Windows));
}

// "/data/Plan.TXT/" matches because its trailing slash is trimmed. On POSIX `\` is part of a name,
// so "/projects\\x.bin" is a sibling of /projects, not a child.
TEST(IsGranted, PosixFilesAndFolders) {
  Grants grants;
  grant_file(grants, "/data/Plan.TXT");
  grant_folder(grants, "/projects/");
  const std::vector<GrantedCase> cases = {
      {"/data/Plan.TXT", true},
      {"/data/plan.txt", false},
      {"/data/Plan.TXT/", true},
      {"/projects", true},
      {"/projects/", true},
      {"/projects/sub/x.bin", true},
      {"/projects/./x.bin", true},
      {"/projects2/x.bin", false},
      {"/projects\\x.bin", false},  // `\` is part of a name here
      {"/projects/../etc/passwd", false},
      {"/Projects/x.bin", false},
      {"projects/x.bin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_granted(grants, c.path), c.granted) << c.path;
}

// Granting again moves the key to the front without duplicating it; "/d1/" and "/d1" share one
// key.
TEST(Grants, RegrantMovesToTheFrontOnce) {
  Grants grants;
  grant_file(grants, "/a");
  grant_file(grants, "/b");
  grant_file(grants, "/a");
  EXPECT_EQ(grants.lists.files, (std::vector<std::string>{"/a", "/b"}));
  grant_folder(grants, "/d1");
  grant_folder(grants, "/d2/");
  grant_folder(grants, "/d1/");
  EXPECT_EQ(grants.lists.dirs, (std::vector<std::string>{"/d1", "/d2"}));
}

TEST(Grants, PathsWithoutKeyAreNotGranted) {
  Grants grants;
  for (const char* path : {"", "/", "relative", "/a/../b"}) {
    grant_file(grants, path);
    grant_folder(grants, path);
    grant_opened_file(grants, path);
  }
  EXPECT_TRUE(grants.lists.files.empty());
  EXPECT_TRUE(grants.lists.dirs.empty());
}

// i runs from 0 to 1000, which is 1001 grants, so the cap of 1000 drops /f0. Folders are capped at
// 100 in the same way, dropping /d0.
TEST(Grants, CapsDropTheOldest) {
  Grants grants;
  for (int i = 0; i <= 1000; ++i) grant_file(grants, "/f" + std::to_string(i));
  ASSERT_EQ(grants.lists.files.size(), 1000u);
  EXPECT_EQ(grants.lists.files.front(), "/f1000");
  EXPECT_EQ(grants.lists.files.back(), "/f1");
  for (int i = 0; i <= 100; ++i) grant_folder(grants, "/d" + std::to_string(i));
  ASSERT_EQ(grants.lists.dirs.size(), 100u);
  EXPECT_EQ(grants.lists.dirs.front(), "/d100");
  EXPECT_EQ(grants.lists.dirs.back(), "/d1");
}

struct OpenedCase {
  const char* path;
  PathStyle style;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// The opened file is always granted. Its folder is granted too when the extension is "ovsheets" in
// any case, even on POSIX. ".ovsheets" is a name with no extension, and "/top.ovsheets" has parent
// "/", which has no key, so neither gets a folder.
TEST(Grants, OpenedOvsheetsFileGrantsItsFolder) {
  const std::vector<OpenedCase> cases = {
      {"C:\\Data\\a.OvSheets", PathStyle::Windows, {"c:\\data\\a.ovsheets"}, {"c:\\data"}},
      {"C:\\Data\\Set.ovsheets", PathStyle::Windows, {"c:\\data\\set.ovsheets"}, {"c:\\data"}},
      {"/data/Set.ovsheets", PathStyle::Posix, {"/data/Set.ovsheets"}, {"/data"}},
      {"/data/Set.OVSHEETS", PathStyle::Posix, {"/data/Set.OVSHEETS"}, {"/data"}},
      {"/data/.ovsheets", PathStyle::Posix, {"/data/.ovsheets"}, {}},
      {"/data/a.ovsheetsx", PathStyle::Posix, {"/data/a.ovsheetsx"}, {}},
      {"/data/a.ovsheets.bak", PathStyle::Posix, {"/data/a.ovsheets.bak"}, {}},
      {"/data/a.txt", PathStyle::Posix, {"/data/a.txt"}, {}},
      {"/top.ovsheets", PathStyle::Posix, {"/top.ovsheets"}, {}},  // `/` has no key
  };
  for (const auto& c : cases) {
    Grants grants;
    grant_opened_file(grants, c.path, c.style);
    EXPECT_EQ(grants.lists.files, c.files) << c.path;
    EXPECT_EQ(grants.lists.dirs, c.dirs) << c.path;
  }
}

TEST(Grants, SavedFileGetsNoFolder) {
  Grants grants;
  grant_file(grants, "C:\\Data\\a.OvSheets", PathStyle::Windows);
  EXPECT_TRUE(grants.lists.dirs.empty());
}

struct ParseCase {
  const char* text;
  std::optional<GrantList> lists;
};

// Compares two optional lists field by field; two nullopts count as equal.
bool same(const std::optional<GrantList>& a, const std::optional<GrantList>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->files == b->files && a->dirs == b->dirs);
}

// The object form needs both keys, in either order. Duplicate top-level keys are rejected, while
// duplicates inside an ignored value are not. The array form must hold exactly two arrays.
// Trailing text and a leading BOM are rejected. Entries are not checked as keys, so "C:\\Up" and
// "rel/" load as written.
TEST(GrantsFile, Forms) {
  const std::vector<ParseCase> cases = {
      {R"({"files":[],"dirs":[],"extra":{"a":1,"a":2}})", GrantList{}},
      {R"(  {"dirs":["/d"],"files":["/f","/g"]} )", GrantList{{"/f", "/g"}, {"/d"}}},
      {R"([["/f"],["/d"]])", GrantList{{"/f"}, {"/d"}}},
      {R"({"files":["C:\\Up"],"dirs":["rel/"]})", GrantList{{"C:\\Up"}, {"rel/"}}},
      {R"({"dirs":[]})", std::nullopt},
      {R"({"files":[]})", std::nullopt},
      {R"({"files":[],"dirs":[],"files":[]})", std::nullopt},
      {R"({"files":[],"dirs":[],"x":1,"x":2})", std::nullopt},
      {R"({"files":[],"dirs":[]} {})", std::nullopt},
      {R"({"files":[],"dirs":[]} x)", std::nullopt},
      {R"({"files":null,"dirs":[]})", std::nullopt},
      {R"({"files":[1],"dirs":[]})", std::nullopt},
      {R"({"files":"/f","dirs":[]})", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"([[],[],[]])", std::nullopt},
      {"\xEF\xBB\xBF{\"files\":[],\"dirs\":[]}", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(parse_grant_list(c.text), c.lists)) << c.text;
}

// Output is compact, always lists files before dirs, and escapes quotes, backslashes and control
// characters.
TEST(GrantsFile, WrittenCompactFilesThenDirs) {
  GrantList lists{{"/a \"q\"", "/é\\b"}, {"/d\n"}};
  EXPECT_EQ(grant_list_json(lists), R"({"files":["/a \"q\"","/é\\b"],"dirs":["/d\n"]})");
  EXPECT_EQ(grant_list_json(GrantList{}), R"({"files":[],"dirs":[]})");
}

// load_grants only sets the path; the nested folder is created by the first grant. Each grant
// rewrites the whole file. After reloading, /x/other is granted through the /x folder that came
// from opening the .ovsheets file.
TEST(GrantsFile, EveryGrantRewritesTheFile) {
  TempDir dir;
  auto data = dir / "data" / "nested";  // created on the first grant
  auto grants = load_grants(data);
  ASSERT_EQ(grants->path, data / "grants.json");
  EXPECT_TRUE(grants->lists.files.empty());
  grant_file(*grants, "/x/a.txt");
  EXPECT_EQ(read_text(data / "grants.json"), R"({"files":["/x/a.txt"],"dirs":[]})");
  grant_opened_file(*grants, "/x/b.ovsheets");
  EXPECT_EQ(read_text(data / "grants.json"),
            R"({"files":["/x/b.ovsheets","/x/a.txt"],"dirs":["/x"]})");

  auto again = load_grants(data);
  EXPECT_EQ(again->lists.files, (std::vector<std::string>{"/x/b.ovsheets", "/x/a.txt"}));
  EXPECT_TRUE(is_granted(*again, "/x/other"));
}

// A file that lacks "dirs" is invalid and gives empty lists, but it stays unchanged on disk. With
// no folder the grants live in memory only and still work.
TEST(GrantsFile, UnreadableOrInvalidGivesEmptyListsAndStaysUntilTheNextGrant) {
  TempDir dir;
  write_text(dir / "grants.json", R"({"files":["/a"]})");
  auto grants = load_grants(dir.path());
  EXPECT_TRUE(grants->lists.files.empty());
  EXPECT_EQ(read_text(dir / "grants.json"), R"({"files":["/a"]})");

  auto memory_only = load_grants(std::nullopt);
  EXPECT_FALSE(memory_only->path);
  grant_file(*memory_only, "/a");
  EXPECT_TRUE(is_granted(*memory_only, "/a"));
}

// Caps are applied only to the list a grant touches, and only at that grant. The file grant cuts
// 1500 down to 1000, which is "/new" plus /f0 to /f998.
TEST(GrantsFile, LoadedListsAreKeptUntilTheirNextGrant) {
  TempDir dir;
  std::string text = R"({"files":[)";
  for (int i = 0; i < 1500; ++i) text += (i ? ",\"/f" : "\"/f") + std::to_string(i) + "\"";
  text += R"(],"dirs":[]})";
  write_text(dir / "grants.json", text);
  auto grants = load_grants(dir.path());
  EXPECT_EQ(grants->lists.files.size(), 1500u);
  EXPECT_TRUE(is_granted(*grants, "/f1499"));
  grant_folder(*grants, "/d");  // only the folder list is cut on a folder grant
  EXPECT_EQ(grants->lists.files.size(), 1500u);
  grant_file(*grants, "/new");
  ASSERT_EQ(grants->lists.files.size(), 1000u);
  EXPECT_EQ(grants->lists.files.front(), "/new");
  EXPECT_EQ(grants->lists.files.back(), "/f998");
}

// Loaded entries are kept verbatim, but matching goes through keys, so an entry that grant_key
// would never produce matches nothing. Examples are a trailing slash, the root, a relative path,
// "..", or capitals in a Windows entry.
TEST(GrantsFile, HandEditedEntriesThatAreNoKeysGrantNothing) {
  TempDir dir;
  // Each entry is one a person might type; none is a key, so none may match anything.
  write_text(dir / "grants.json",
             R"({"files":["","/data/Plan.TXT/","plan.txt"],)"
             R"("dirs":["","/","relative","/projects/","/projects//","/up/../etc"]})");
  auto grants = load_grants(dir.path());
  ASSERT_EQ(grants->lists.dirs.size(), 6u) << "the entries are kept as they stand";
  for (const char* path : {"/etc/passwd", "/data/Plan.TXT", "/relative/x", "/projects",
                           "/projects//x.bin", "/projects///x.bin", "/up/../etc/x"}) {
    EXPECT_FALSE(is_granted(*grants, path)) << path;
  }
  // Windows keys are lower-cased: an entry in capitals is no key there either.
  Grants windows;
  windows.lists.dirs = {"", "C:\\Data", "c:\\data\\"};
  for (const char* path : {"C:\\Data\\x.txt", "c:\\data\\\\x.txt", "D:\\x"}) {
    EXPECT_FALSE(is_granted(windows, path, PathStyle::Windows)) << path;
  }
  // Beside them, real keys still grant.
  grant_folder(*grants, "/projects");
  // "/projects//x.bin" matches because the key /projects is followed by a separator.
  EXPECT_TRUE(is_granted(*grants, "/projects//x.bin"));
}

TEST(GrantsFile, AWriteCutShortKeepsTheLastWholeLists) {
  TempDir dir;
  auto grants = load_grants(dir.path());
  grant_file(*grants, "/kept/a.txt");
  grant_folder(*grants, "/kept");
  const std::string before = read_text(dir / "grants.json");

  // The file system takes only a part of the next write, as when the disk fills or the program
  // dies in the middle of it.
  struct sigaction ignore {
  }, old_action{};
  // Ignoring SIGXFSZ makes a write past the file-size limit fail with an error instead of killing
  // the test process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit cut = old_limit;
  // The limit is set just above the current file size, so the longer rewrite can only be written
  // in part. Both the limit and the handler are restored right after the grant.
  cut.rlim_cur = before.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  grant_file(*grants, "/" + std::string(200, 'n') + ".txt");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // The file still holds the last complete lists. Reloading shows that the /kept folder still
  // grants its children, and the directory check shows that no temporary file is left behind.
  EXPECT_EQ(read_text(dir / "grants.json"), before);
  auto again = load_grants(dir.path());
  EXPECT_TRUE(is_granted(*again, "/kept/a.txt"));
  EXPECT_TRUE(is_granted(*again, "/kept/b.txt"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"grants.json"}) << "no temporary file is left";
}

// On success the path is returned as written, not as its key. Every refusal, including empty,
// relative and ".." paths, gives the same not_allowed text.
TEST(CheckAccess, GivesThePathAsWrittenOrTheRefusal) {
  Grants grants;
  grant_folder(grants, "/data");
  auto allowed = check_access(grants, "/data/./sub//x.txt");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->native(), "/data/./sub//x.txt");
  for (const char* path : {"/other/x.txt", "", "data/x.txt", "/data/../etc/passwd"}) {
    auto refused = check_access(grants, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(),
              "not_allowed: the app can reach only files you opened or saved, or folders you "
              "chose");
  }
}

// ENOENT, EACCES and EPERM get a kind prefix; other codes give only the message. A raw int, a
// system_category code and a generic_category code give the same text.
TEST(IoErrorText, CodesByKind) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "not_found: No such file or directory (os error 2)"},
      {EACCES, "permission_denied: Permission denied (os error 13)"},
      {EPERM, "permission_denied: Operation not permitted (os error 1)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {EISDIR, "Is a directory (os error 21)"},
      {ENOSPC, "No space left on device (os error 28)"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(io_error_text(code), text);
    EXPECT_EQ(io_error_text(std::error_code(code, std::system_category())), text);
    EXPECT_EQ(io_error_text(std::error_code(code, std::generic_category())), text);
  }
}

}  // namespace
}  // namespace ov
