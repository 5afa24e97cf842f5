// Every file the shell keeps or is given for itself (shell.json, grants.json, places.json, the
// window state) goes through the same reading rules: whatever stands in the file's place, the
// reader answers at once with the file's content or with "nothing usable", never throws, never
// blocks and never fills memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fake/fake_app.h"
#include "files/grants.h"
#include "main/setup.h"
#include "platform/window_state_file.h"
#include "protocol/shell_config.h"
#include "windows/suite.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

struct Reader {
  const char* name;
  const char* file;   // its name in the folder the reader is given
  const char* valid;  // a content it accepts
  // Reads the file from the folder; true when it took the content.
  std::function<bool(const fs::path& folder)> accepts;
};

const Reader kReaders[] = {
    {"shell.json", "shell.json", R"({"suite":true})",
     [](const fs::path& folder) { return load_shell_config(folder / "app").suite; }},
    {"grants.json", "grants.json", R"({"files":["/a"],"dirs":[]})",
     [](const fs::path& folder) { return !load_grants(folder)->lists.files.empty(); }},
    {"places.json", "places.json", R"({"draw":{"x":1,"y":2,"w":300,"h":200,"maximized":false}})",
     [](const fs::path& folder) { return !load_places(folder).places.empty(); }},
    {"window state, as setup reads it", ".window-state.json", R"({"main":{}})",
     [](const fs::path& folder) { return window_state_has_main(folder); }},
    {"window state, as the store reads it", ".window-state.json", R"({"main":{}})",
     [](const fs::path& folder) {
       return read_window_state_file(folder / kWindowStateFileName).has_value();
     }},
};

// Runs the read on a thread of its own; false when it has not answered by the deadline (the
// thread is then left behind, and `unblock` is asked to free it).
bool answers_in_time(
    std::function<bool()> read, bool& accepted, const std::function<void()>& unblock = [] {}) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  std::thread([promise, read = std::move(read)] { promise->set_value(read()); }).detach();
  // Generous: a reader that answers at all answers in microseconds.
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    unblock();
    return false;
  }
  accepted = answer.get();
  return true;
}

TEST(StoredFiles, OnlyAWholeStrictValueInARegularFileIsTaken) {
  struct Fixture {
    const char* name;
    std::function<void(const fs::path& file, const Reader& reader)> make;
    bool accepted;
  };
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const Fixture fixtures[] = {
      {"the valid content", [](auto& file, auto& r) { write_text(file, r.valid); }, true},
      {"the valid content, white space around",
       [](auto& file, auto& r) { write_text(file, std::string(" \n") + r.valid + "\r\n\t"); },
       true},
      {"a NUL byte and garbage after the value",
       [](auto& file, auto& r) {
         write_text(file, std::string(r.valid) + std::string("\0garbage", 8));
       },
       false},
      {"a NUL byte after the value",
       [](auto& file, auto& r) { write_text(file, std::string(r.valid) + std::string(1, '\0')); },
       false},
      {"a byte-order mark before the value",
       [](auto& file, auto& r) { write_text(file, std::string("\xEF\xBB\xBF") + r.valid); }, false},
      {"a million nested arrays", [&](auto& file, auto&) { write_text(file, deep); }, false},
      {"a folder", [](auto& file, auto&) { fs::create_directories(file); }, false},
      {"a pipe nobody writes to",
       [](auto& file, auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
      {"a link to an endless device",
       [](auto& file, auto&) { fs::create_symlink("/dev/zero", file); }, false},
      {"a link to nowhere",
       [](auto& file, auto&) { fs::create_symlink(file.string() + "-gone", file); }, false},
  };
  for (const auto& reader : kReaders) {
    for (const auto& fixture : fixtures) {
      SCOPED_TRACE(std::string(reader.name) + ": " + fixture.name);
      TempDir dir;
      const fs::path file = dir / reader.file;
      fixture.make(file, reader);
      bool accepted = false;
      const fs::path folder = dir.path();
      ASSERT_TRUE(answers_in_time([&reader, folder] { return reader.accepts(folder); }, accepted,
                                  [&] {
                                    // Frees a reader stuck in the open of the pipe.
                                    ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
                                  }))
          << "the reader did not answer";
      EXPECT_EQ(accepted, fixture.accepted);
    }
  }
}

}  // namespace
}  // namespace ov
