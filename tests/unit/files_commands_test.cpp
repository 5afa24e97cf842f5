/*
 * Tests the page commands that read, write, stat and list files under grants, and the helpers
 * beneath them: atomic replacement, temporary names, path-header decoding and listing order. The
 * FileCommands fixture puts one shared Grants object into the fake app's state and builds a window
 * labelled main. Tests add grants through that pointer, then send each command through
 * dispatch_and_wait. Paths outside every grant are answered with kRefused. After writes,
 * temp_files checks that no temporary file was left behind.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/dispatch.h"
#include "fake/fake_app.h"
#include "files/file_io.h"
#include "files/grants.h"
#include "main/command_table.h"
#include "platform/posix/sealed_body.h"
#include "platform/posix/sealed_memfd.h"
#include "platform/regular_file.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_text;
using testing::RecordingResponder;
using testing::TempDir;
using testing::write_text;

// A std::string copy of kNotAllowed, so case tables can compare it directly with an answer's error
// text.
const std::string kRefused(kNotAllowed);

using Answer = testing::CallAnswer;

class FileCommands : public ::testing::Test {
 protected:
  // The grants pointer stays shared with the app state, so grants added later in a test are seen
  // by the commands.
  void SetUp() override {
    app.state().manage(grants);
    WindowSpec window_spec;
    window_spec.label = "main";
    main = *app.build_window(window_spec);
  }

  // Every command must be recognised and answered exactly once; the answer is returned so the test
  // can check its json, bytes or error.
  Answer run(PageCall call) {
    Answer answer = testing::dispatch_and_wait(app, std::move(call));
    EXPECT_TRUE(answer.recognised);
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.answers, 1);
    return answer;
  }
  Answer json(const std::string& name, const std::string& args) {
    return run(testing::json_call(name, args, main, std::make_shared<RecordingResponder>()));
  }
  Answer path_call(const std::string& name, const fs::path& path) {
    return json(name, nlohmann::json({{"path", path.native()}}).dump());
  }
  // ov_write_file takes its content as raw bytes and its path from headers; a JSON body is refused
  // with "expected raw bytes".
  Answer write(std::vector<Header> headers, Bytes body) {
    return run(testing::bytes_call("ov_write_file", std::move(body), std::move(headers), main,
                                   std::make_shared<RecordingResponder>()));
  }
  Answer write_path(const fs::path& path, const std::string& body) {
    return write({{"x-ov-path", path.native()}}, Bytes(body.begin(), body.end()));
  }
  // Matches ".ov-" anywhere in a name under the temp folder, recursively. This covers names from
  // temp_file_name, such as ".plan.bin.ov-88-500.tmp".
  std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.path().filename().native().find(".ov-") != std::string::npos) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  FakeApp app;
  TempDir dir;
  std::shared_ptr<Grants> grants = std::make_shared<Grants>();
  WindowPtr main;
};

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The content holds a NUL and a 0xFF byte to show bytes pass through unchanged. The folder grant
// covers a nested file written after the grant was made, and an empty file reads as empty bytes,
// not as an error.
TEST_F(FileCommands, ReadGivesTheBytesOfAGrantedFile) {
  const std::string content("a\0b\xFF", 4);
  write_text(dir / "plan.bin", content);
  write_text(dir / "empty.bin", "");
  grant_file(*grants, (dir / "plan.bin").native());
  grant_folder(*grants, (dir / "inside").native());
  write_text(dir / "inside" / "deep" / "x.txt", "deep");
  grant_file(*grants, (dir / "empty.bin").native());

  EXPECT_EQ(path_call("ov_read_file", dir / "plan.bin").bytes, bytes_of(content));
  EXPECT_EQ(path_call("ov_read_file", dir / "inside" / "deep" / "x.txt").bytes, bytes_of("deep"));
  EXPECT_EQ(path_call("ov_read_file", dir / "empty.bin").bytes, Bytes{});
}

TEST_F(FileCommands, ReadFailures) {
  write_text(dir / "secret.txt", "no");
  grant_folder(*grants, (dir / "granted").native());
  fs::create_directories(dir / "granted" / "folder");
  // In a file's place: a pipe nobody writes to (an open that waits would hold a worker for
  // ever) and links to devices (an endless one would be read until memory runs out).
  ASSERT_EQ(::mkfifo((dir / "granted" / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "granted" / "zero");
  fs::create_symlink("/dev/null", dir / "granted" / "null");
  const std::string not_regular(kNotARegularFile);
  struct Case {
    fs::path path;
    std::string error;
  };
  // A path that climbs out of a grant with ".." is refused, not resolved. A missing file gets a
  // "not_found:" prefix, while a folder gets only the OS message. The pipe and device links all
  // get kNotARegularFile.
  const std::vector<Case> cases = {
      {dir / "secret.txt", kRefused},
      {dir / "granted" / ".." / "secret.txt", kRefused},
      {dir / "granted" / "missing.txt", "not_found: No such file or directory (os error 2)"},
      {dir / "granted" / "folder", "Is a directory (os error 21)"},
      {dir / "granted" / "pipe", not_regular},
      {dir / "granted" / "zero", not_regular},
      {dir / "granted" / "null", not_regular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_call("ov_read_file", c.path).error, c.error) << c.path;
  }
  EXPECT_EQ(json("ov_read_file", "{}").error, "command ov_read_file missing required key path");
}

// The path header is decoded first: any missing or undecodable header gives "missing path", even
// with a JSON body. Next comes the body kind, so an ungranted path with a JSON body still says
// "expected raw bytes". Last comes the grant check, which refuses an empty path, a climb, and
// "%00", which decodes to a NUL.
TEST_F(FileCommands, WriteChecksComeInOrder) {
  grant_folder(*grants, dir.path().native());
  const std::string target = (dir / "x.bin").native();
  struct Case {
    const char* why;
    std::vector<Header> headers;
    bool raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no header, JSON body", {}, false, "missing path"},
      {"no header", {}, true, "missing path"},
      {"other header", {{"x-ov-paths", target}}, true, "missing path"},
      {"cut escape", {{"x-ov-path", target + "%4"}}, true, "missing path"},
      {"non-hex escape", {{"x-ov-path", target + "%G1"}}, true, "missing path"},
      {"sign in escape", {{"x-ov-path", target + "%+5"}}, true, "missing path"},
      {"byte above 0x7E", {{"x-ov-path", target + "\xC3\xA9"}}, true, "missing path"},
      {"DEL", {{"x-ov-path", target + "\x7F"}}, true, "missing path"},
      {"line feed", {{"x-ov-path", target + "\n"}}, true, "missing path"},
      {"decodes to invalid UTF-8", {{"x-ov-path", target + "%FF"}}, true, "missing path"},
      {"JSON body, valid path", {{"x-ov-path", target}}, false, "expected raw bytes"},
      {"JSON body, ungranted path", {{"x-ov-path", "/elsewhere"}}, false, "expected raw bytes"},
      {"empty path", {{"x-ov-path", ""}}, true, kRefused},
      {"ungranted", {{"x-ov-path", "/elsewhere/x.bin"}}, true, kRefused},
      {"climbs", {{"x-ov-path", target + "/../../x.bin"}}, true, kRefused},
      {"NUL", {{"x-ov-path", target + "%00.txt"}}, true, kRefused},
  };
  for (const auto& c : cases) {
    PageCall call = c.raw ? testing::bytes_call("ov_write_file", bytes_of("data"), c.headers, main,
                                                std::make_shared<RecordingResponder>())
                          : testing::json_call("ov_write_file", "{}", main,
                                               std::make_shared<RecordingResponder>());
    // The headers are set again so that the JSON-body cases also carry the case's headers.
    call.headers = c.headers;
    EXPECT_EQ(run(std::move(call)).error, c.error) << c.why;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(temp_files().empty());
}

// The header name matches in any case, and hex escapes work in either case. "%2F" decodes to a
// slash, so even the leading slash can be encoded. "+" stays a plus, and a raw tab is accepted,
// unlike the line feed refused above.
TEST_F(FileCommands, WriteDecodesThePathHeader) {
  grant_folder(*grants, dir.path().native());
  struct Case {
    std::string header_name;
    std::string encoded;
    fs::path written;
  };
  const std::string base = dir.path().native();
  const std::vector<Case> cases = {
      {"x-ov-path", base + "/plain.bin", dir / "plain.bin"},
      {"X-Ov-Path", base + "/upper.bin", dir / "upper.bin"},
      {"x-ov-path", "%2F" + base.substr(1) + "%2Fencoded.bin", dir / "encoded.bin"},
      {"x-ov-path", base + "/caf%c3%a9.bin", dir / "caf\xC3\xA9.bin"},
      {"x-ov-path", base + "/caf%C3%A9%20b.bin", dir / "caf\xC3\xA9 b.bin"},
      {"x-ov-path", base + "/a+b.bin", dir / "a+b.bin"},
      {"x-ov-path", base + "/tab\there.bin", dir / "tab\there.bin"},
  };
  for (const auto& c : cases) {
    Answer answer = write({{c.header_name, c.encoded}}, bytes_of("v"));
    EXPECT_EQ(answer.json, "null") << c.encoded << " " << answer.error.value_or("");
    EXPECT_EQ(read_text(c.written), "v") << c.encoded;
  }
  EXPECT_TRUE(temp_files().empty());
}

// The file is set to 0600 before being replaced, and the new file still has 0600. An empty body
// empties an existing file and creates a missing granted one as a zero-size regular file.
TEST_F(FileCommands, WriteReplacesAtomicallyAndKeepsPermissions) {
  grant_file(*grants, (dir / "plan.bin").native());
  write_text(dir / "plan.bin", "old contents");
  ASSERT_EQ(::chmod((dir / "plan.bin").c_str(), 0600), 0);
  EXPECT_EQ(write_path(dir / "plan.bin", "new").json, "null");
  EXPECT_EQ(read_text(dir / "plan.bin"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "plan.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(write_path(dir / "plan.bin", "").json, "null");  // empties it
  EXPECT_EQ(read_text(dir / "plan.bin"), "");
  grant_file(*grants, (dir / "fresh.bin").native());
  EXPECT_EQ(write_path(dir / "fresh.bin", "").json, "null");  // creates it
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh.bin"));
  EXPECT_EQ(fs::file_size(dir / "fresh.bin"), 0u);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(FileCommands, FailedWriteLeavesTargetAndNoTemporaryFile) {
  grant_folder(*grants, dir.path().native());
  fs::create_directories(dir / "folder" / "child");
  write_text(dir / "file.txt", "keep");
  struct Case {
    fs::path target;
    std::string error;
  };
  // The three cases are a folder as the target, a missing parent, and a file as the parent. Each
  // keeps the existing tree and content and leaves no temporary file.
  const std::vector<Case> cases = {
      {dir / "folder", "Is a directory (os error 21)"},
      {dir / "missing" / "x.bin", "not_found: No such file or directory (os error 2)"},
      {dir / "file.txt" / "x.bin", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_path(c.target, "data").error, c.error) << c.target;
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "child"));
  EXPECT_EQ(read_text(dir / "file.txt"), "keep");
  EXPECT_TRUE(temp_files().empty());
}

// Root passes every permission check, so the refusals are tried as an unprivileged user.
class AsNobody {
 public:
  // The group is changed before the user, because once the effective uid is 65534 the process may
  // no longer change its group. It only switches when running as root.
  AsNobody() {
    if (::geteuid() != 0) return;
    switched_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
  }
  // Restores in the reverse order: the user first, so that the group can then be changed back.
  ~AsNobody() {
    if (!switched_) return;
    (void)!::seteuid(0);
    (void)!::setegid(0);
  }
  // True whenever the effective uid is not 0, including when the test never ran as root.
  bool usable() const { return ::geteuid() != 0; }

 private:
  bool switched_ = false;
};

// The 0755 on the temp folder lets the unprivileged user reach the entries. Mode 0555 on "locked"
// refuses both a new file and replacing old.txt, and mode 0 on secret.txt refuses reading.
// Privileges are back by the time the final checks run.
TEST_F(FileCommands, PermissionRefusals) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "locked");
  write_text(dir / "locked" / "old.txt", "keep");
  write_text(dir / "secret.txt", "s");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((dir / "secret.txt").c_str(), 0), 0);
  grant_folder(*grants, dir.path().native());
  const std::string denied = "permission_denied: Permission denied (os error 13)";
  {
    AsNobody nobody;
    if (!nobody.usable()) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(write_path(dir / "locked" / "x.bin", "data").error, denied);
    EXPECT_EQ(write_path(dir / "locked" / "old.txt", "data").error, denied);
    EXPECT_EQ(path_call("ov_read_file", dir / "secret.txt").error, denied);
  }
  EXPECT_EQ(read_text(dir / "locked" / "old.txt"), "keep");
  EXPECT_TRUE(temp_files().empty());
}

// Sizes are 1, 4097 (one past a 4096-byte page) and 3 MiB. The pattern i*7 + i/251 keeps the bytes
// from repeating every 256: byte 256 is 1793, which wraps to 1, while byte 0 is 0. The 0640 mode
// set beforehand must survive the replacement.
TEST_F(FileCommands, WriteOfBytesInASealedMemoryFileCopiesTheFileWhole) {
  // Sizes around a page and past the kernel copy's usual steps.
  for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{3} << 20}) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto fd = sealed_memfd_from_bytes(bytes.data(), bytes.size());
    ASSERT_TRUE(fd) << fd.error();
    auto body = map_sealed_memfd(std::move(*fd), size);
    ASSERT_TRUE(body) << body.error();
    ASSERT_GE(body->file(), 0);
    write_text(dir / "plan.bin", "old contents");
    ASSERT_EQ(::chmod((dir / "plan.bin").c_str(), 0640), 0);
    EXPECT_EQ(write_file_atomically(dir / "plan.bin", *body), std::nullopt) << size;
    auto written = read_regular_file(dir / "plan.bin");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, bytes) << size;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "plan.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_TRUE(temp_files().empty());
  }
}

// With the kernel copy refused, the given memory is written instead and the call returns 0. Given
// nullptr, there is nothing to write from, so it returns EINVAL, keeping the previous content and
// leaving one entry in the folder.
TEST(AtomicWrite, BytesTheKernelWillNotCopyAreWrittenFromMemoryOrFail) {
  TempDir dir;
  write_text(dir / "plan.bin", "old");
  // A file the kernel makes as it is read: its copy between files is refused.
  UniqueFd source(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(source);
  const std::string given = "from memory";
  const auto* data = reinterpret_cast<const std::uint8_t*>(given.data());
  EXPECT_EQ(replace_file_atomically_from(dir.path(), "plan.bin", dir / "plan.bin", source.get(),
                                         given.size(), data),
            0);
  EXPECT_EQ(read_text(dir / "plan.bin"), given);
  EXPECT_EQ(replace_file_atomically_from(dir.path(), "plan.bin", dir / "plan.bin", source.get(),
                                         given.size(), nullptr),
            EINVAL);
  EXPECT_EQ(read_text(dir / "plan.bin"), given);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The name is a dot, the file name, ".ov-", the two numbers joined by a dash, then ".tmp". "/" has
// no parent folder, and "/tmp/.." is treated as having no file name.
TEST(AtomicWrite, TemporaryNameAndPathsWithoutFolderOrName) {
  EXPECT_EQ(temp_file_name("plan.bin", 88, 500), ".plan.bin.ov-88-500.tmp");
  EXPECT_EQ(temp_file_name("a", 1, 0), ".a.ov-1-0.tmp");
  EXPECT_EQ(write_file_atomically("/", bytes_of("x")), "no folder");
  EXPECT_EQ(write_file_atomically("/tmp/..", bytes_of("x")), "no file name");
}

TEST(PathHeader, Decoding) {
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> path;
  };
  // The header is found among others and in any case. An empty value decodes to an empty string,
  // while no header gives nullopt. An escape needs two hex digits, raw non-ASCII bytes are
  // refused, and "%C3" alone fails as incomplete UTF-8.
  const std::vector<Case> cases = {
      {{{"x-ov-path", "C%3A%5Cdata%5Cplan.bin"}}, "C:\\data\\plan.bin"},
      {{{"x-ov-path", "%c3%a9"}}, "\xC3\xA9"},
      {{{"x-ov-path", "a+b"}}, "a+b"},
      {{{"x-ov-path", ""}}, ""},
      {{{"X-OV-PATH", "/a"}}, "/a"},
      {{{"other", "x"}, {"x-ov-path", "/b"}}, "/b"},
      {{{"x-ov-path", "%4"}}, std::nullopt},
      {{{"x-ov-path", "%"}}, std::nullopt},
      {{{"x-ov-path", "%G1"}}, std::nullopt},
      {{{"x-ov-path", "%+5"}}, std::nullopt},
      {{{"x-ov-path", "\xC3\xA9"}}, std::nullopt},
      {{{"x-ov-path", "%C3"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_ov_path(c.headers), c.path)
        << (c.headers.empty() ? "(none)" : c.headers.back().second);
  }
}

// Sets access and modification times to the same value. Flag 0 follows symlinks.
void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(FileCommands, Stat) {
  write_text(dir / "now.txt", "12345");
  set_mtime(dir / "now.txt", 1700000000, 123999999);
  write_text(dir / "epoch.txt", "");
  set_mtime(dir / "epoch.txt", 0, 0);
  write_text(dir / "old.txt", "abc");
  set_mtime(dir / "old.txt", -86400 * 200, 0);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "now.txt", dir / "link.txt");
  fs::create_directory_symlink(dir / "folder", dir / "link-folder");
  write_text(dir / "outside" / "x.txt", "x");
  grant_file(*grants, (dir / "now.txt").native());
  grant_file(*grants, (dir / "epoch.txt").native());
  grant_file(*grants, (dir / "old.txt").native());
  grant_file(*grants, (dir / "folder").native());
  grant_file(*grants, (dir / "link.txt").native());
  grant_file(*grants, (dir / "link-folder").native());
  grant_file(*grants, (dir / "gone.txt").native());

  struct Case {
    fs::path path;
    std::optional<std::string> json;
    std::optional<std::string> error;
  };
  // mtime is whole milliseconds as a float: 1700000000 s plus 123999999 ns gives 1700000000123.0,
  // truncated rather than rounded. The epoch gives 0.0, and a time 200 days before it gives a null
  // mtime. Folders and missing files answer null, and links report their target. "gone.txt" was
  // granted without ever being created.
  const std::vector<Case> cases = {
      {dir / "now.txt", R"({"size":5,"mtime":1700000000123.0})", std::nullopt},
      {dir / "epoch.txt", R"({"size":0,"mtime":0.0})", std::nullopt},
      {dir / "old.txt", R"({"size":3,"mtime":null})", std::nullopt},
      {dir / "folder", "null", std::nullopt},
      {dir / "gone.txt", "null", std::nullopt},
      {dir / "link.txt", R"({"size":5,"mtime":1700000000123.0})", std::nullopt},
      {dir / "link-folder", "null", std::nullopt},
      {dir / "outside" / "x.txt", std::nullopt, kRefused},
  };
  for (const auto& c : cases) {
    Answer answer = path_call("ov_stat", c.path);
    EXPECT_EQ(answer.json, c.json) << c.path;
    EXPECT_EQ(answer.error, c.error) << c.path;
  }
}

// Builds the expected JSON with dir_list_json itself, so expectations follow the same output
// format as the command.
std::string listing(std::initializer_list<std::pair<const char*, bool>> entries) {
  std::vector<DirListEntry> list;
  for (const auto& [name, dir] : entries) list.push_back({name, dir});
  return dir_list_json(list);
}

// Folders come first, then names compared by their lower-cased bytes: "sub" before "Zed" because
// 's' < 'z', and "A.txt" before "b.txt". An empty folder lists as "[]".
TEST_F(FileCommands, ListPutsFoldersFirstThenLowerCasedNames) {
  grant_folder(*grants, dir.path().native());
  for (const char* name : {"b.txt", "A.txt"}) write_text(dir / "one" / name, "");
  for (const char* name : {"sub", "Zed"}) fs::create_directories(dir / "one" / name);
  EXPECT_EQ(path_call("ov_list_dir", dir / "one").json,
            listing({{"sub", true}, {"Zed", true}, {"A.txt", false}, {"b.txt", false}}));

  // Final sigma: ΟΣ lower-cases to ος (CF 82), which sorts before οςα's prefix of the same
  // bytes and before any σ (CF 83).
  for (const char* name : {"οςα", "ΟΣ", "οσ"}) write_text(dir / "sigma" / name, "");
  EXPECT_EQ(path_call("ov_list_dir", dir / "sigma").json,
            listing({{"ΟΣ", false}, {"οςα", false}, {"οσ", false}}));

  fs::create_directories(dir / "empty");
  EXPECT_EQ(path_call("ov_list_dir", dir / "empty").json, "[]");
}

// Every link counts as a non-folder, even one to a folder or a broken one. So "real" comes first,
// and the links follow sorted by name.
TEST_F(FileCommands, ListShowsLinksAsNonFolders) {
  grant_folder(*grants, dir.path().native());
  fs::create_directories(dir / "target");
  fs::create_directories(dir / "links");
  write_text(dir / "file.txt", "");
  fs::create_directory_symlink(dir / "target", dir / "links" / "to-folder");
  fs::create_symlink(dir / "file.txt", dir / "links" / "to-file");
  fs::create_symlink(dir / "nowhere", dir / "links" / "broken");
  fs::create_directories(dir / "links" / "real");
  EXPECT_EQ(path_call("ov_list_dir", dir / "links").json,
            listing({{"real", true}, {"broken", false}, {"to-file", false}, {"to-folder", false}}));
}

// "a.txt" and "A.txt" lower-case to the same bytes, so the listing must keep readdir's order for
// them. A name with a 0xFF byte is listed with U+FFFD (EF BF BD) in its place.
TEST_F(FileCommands, ListKeepsTheSystemOrderOfEqualNamesAndReplacesBadText) {
  grant_folder(*grants, dir.path().native());
  write_text(dir / "same" / "a.txt", "");
  write_text(dir / "same" / "A.txt", "");
  std::vector<std::string> system_order;
  DIR* folder = ::opendir((dir / "same").c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") system_order.push_back(name);
  }
  ::closedir(folder);
  ASSERT_EQ(system_order.size(), 2u);
  EXPECT_EQ(path_call("ov_list_dir", dir / "same").json,
            listing({{system_order[0].c_str(), false}, {system_order[1].c_str(), false}}));

  write_text(dir / "bad" / "x\xFF.bin", "");
  EXPECT_EQ(path_call("ov_list_dir", dir / "bad").json, R"([{"name":"x)"
                                                        "\xEF\xBF\xBD"
                                                        R"(.bin","dir":false}])");
}

TEST_F(FileCommands, ListFailures) {
  grant_folder(*grants, (dir / "granted").native());
  write_text(dir / "granted" / "file.txt", "");
  write_text(dir / "other" / "x", "");
  struct Case {
    fs::path path;
    std::string error;
  };
  // Outside the grant is refused, a missing folder gives not_found, and a file given as a folder
  // gives the OS message alone.
  const std::vector<Case> cases = {
      {dir / "other", kRefused},
      {dir / "granted" / "missing", "not_found: No such file or directory (os error 2)"},
      {dir / "granted" / "file.txt", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_call("ov_list_dir", c.path).error, c.error);
}

// A folder is less than any file. Names equal after lower-casing are less in neither direction,
// and a prefix sorts first. "é" (C3 A9) sorts after "z" (7A), and "ΟΣ" lower-cases to CF 82,
// before "οσ" at CF 83.
TEST(DirEntryLess, FoldersFirstThenLowerCasedBytes) {
  struct Case {
    DirListEntry a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {{"z", true}, {"a", false}, true},          {{"a", false}, {"z", true}, false},
      {{"A.txt", false}, {"b.txt", false}, true}, {{"a", false}, {"A", false}, false},
      {{"A", false}, {"a", false}, false},        {{"ab", false}, {"abc", false}, true},
      {{"é", false}, {"z", false}, false},  // bytes, not collation
      {{"ΟΣ", false}, {"οσ", false}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_entry_less(c.a, c.b), c.less) << c.a.name;
}

}  // namespace
}  // namespace ov
