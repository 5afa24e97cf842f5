#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr char kAppId[] = "com.orvane.test";

struct Message {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Message&) const = default;
};

// Collects what a guard's listener hands over, from its thread.
class Inbox {
 public:
  SingleInstance::MessageHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      got_.push_back({std::move(args), std::move(cwd)});
      changed_.notify_all();
    };
  }
  // Generous: only a broken guard ever waits this long.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= count; });
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> got_;
};

std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};  // a safety net against a hang, not a timing condition
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and returns everything the listener answers before it closes.
std::optional<std::string> exchange_raw(const std::string& path, const std::string& bytes) {
  int fd = connect_to(path);
  if (fd < 0) return std::nullopt;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    char tmpl[] = "/tmp/ov-instance-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    runtime_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

  std::string folder() const { return runtime_ + "/" + kAppId; }
  std::string socket_file() const { return folder() + "/instance.sock"; }

  static Result<std::unique_ptr<SingleInstance>> claim(
      Inbox& inbox, const std::vector<std::string>& args = {"/usr/bin/tessaly"},
      const std::string& cwd = "/") {
    return SingleInstance::claim(kAppId, inbox.handler(), args, cwd);
  }

  std::string runtime_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_NE(*guard, nullptr);
  EXPECT_EQ((*guard)->socket_path(), socket_file());
  EXPECT_EQ(mode_of(folder()), 0700u);

  struct Case {
    const char* name;
    Message sent;
  };
  const std::vector<Case> cases = {
      {"plain", {{"/usr/bin/tessaly", "-flag", "drawing.ovsheets"}, "/home/ana/docs"}},
      {"blanks, quotes, newlines",
       {{"/opt/t", "a b.txt", "say \"hi\"", "line1\nline2", ""}, "/tmp/with space"}},
      {"unicode", {{"/opt/t", "Zeichnung-\xC3\xBC.png", "\xE2\x9C\x8E"}, "/home/\xC3\xA9"}},
      {"no arguments at all", {{}, ""}},
      {"long argument", {{"/opt/t", std::string(200000, 'x')}, "/"}},
  };
  Inbox unused;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto second = claim(unused, cases[i].sent.args, cases[i].sent.cwd);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    ASSERT_TRUE(first.wait_for(i + 1));
    EXPECT_EQ(first.messages().back(), cases[i].sent);
  }
  EXPECT_EQ(first.messages().size(), cases.size());
  EXPECT_TRUE(unused.messages().empty());
}

TEST_F(SingleInstanceTest, ArgumentsThatAreNotUtf8ArriveAsText) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_TRUE(guard && *guard);
  Inbox unused;
  auto second = claim(unused, {"/opt/t", "bad-\xFF.txt"}, "/x\xC3");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.messages()[0], (Message{{"/opt/t", "bad-\xEF\xBF\xBD.txt"}, "/x\xEF\xBF\xBD"}));
}

TEST_F(SingleInstanceTest, ListenerTakesOnlyWellFormedMessages) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_TRUE(guard && *guard);

  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  const std::string big_length("\x00\x10\x00\x01", 4);  // one byte over the cap
  const std::vector<Case> cases = {
      {"well formed", frame(R"({"args":["/opt/t","a"],"cwd":"/w"})"), true},
      {"extra members are ignored", frame(R"({"cwd":"/w","args":[],"v":2})"), true},
      {"not JSON", frame("hello"), false},
      {"an array", frame(R"(["/opt/t"])"), false},
      {"args not an array", frame(R"({"args":"/opt/t","cwd":"/"})"), false},
      {"an argument not text", frame(R"({"args":["/opt/t",1],"cwd":"/"})"), false},
      {"no cwd", frame(R"({"args":[]})"), false},
      {"cwd not text", frame(R"({"args":[],"cwd":null})"), false},
      {"invalid UTF-8", frame("{\"args\":[\"\xFF\"],\"cwd\":\"/\"}"), false},
      {"empty body", frame(""), false},
      {"cut short", frame(R"({"args":[],"cwd":"/"})").substr(0, 10), false},
      {"header only", std::string("\x00\x00", 2), false},
      {"over the size cap", big_length + std::string(64, ' '), false},
  };
  std::size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange_raw(socket_file(), c.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.taken ? std::string(1, SingleInstance::kAck) : std::string());
    if (c.taken) ++taken;
  }
  // The listener serves one connection at a time, so all earlier ones are done by now.
  Inbox unused;
  auto last = claim(unused, {"/opt/t", "last"}, "/l");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, nullptr);
  ASSERT_TRUE(first.wait_for(taken + 1));
  auto got = first.messages();
  ASSERT_EQ(got.size(), taken + 1);
  EXPECT_EQ(got[0], (Message{{"/opt/t", "a"}, "/w"}));
  EXPECT_EQ(got[1], (Message{{}, "/w"}));
  EXPECT_EQ(got[2], (Message{{"/opt/t", "last"}, "/l"}));
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadInstanceIsReplaced) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  {
    // What a killed instance leaves behind: the socket file, nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_file().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket_file()));

  Inbox first;
  auto guard = claim(first);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_NE(*guard, nullptr);

  Inbox unused;
  auto second = claim(unused, {"/opt/t", "after-crash"}, "/c");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.messages()[0], (Message{{"/opt/t", "after-crash"}, "/c"}));
}

TEST_F(SingleInstanceTest, UnsafeFolderIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
  };
  const std::vector<Case> cases = {
      {"readable by others", [](auto& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0755); }},
      {"group access", [](auto& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0770); }},
      {"search by others", [](auto& d) { ::mkdir(d.c_str(), 0700), ::chmod(d.c_str(), 0701); }},
      {"a symbolic link to a private folder",
       [](auto& d) {
         ::mkdir((d + "-real").c_str(), 0700);
         ::symlink((d + "-real").c_str(), d.c_str());
       }},
      {"a plain file", [](auto& d) { ::close(::creat(d.c_str(), 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    c.make(folder());
    Inbox inbox;
    auto guard = claim(inbox);
    EXPECT_FALSE(guard);
    if (!guard) {
      EXPECT_NE(guard.error().find(folder()), std::string::npos) << guard.error();
    }
    fs::remove(folder(), ec);
  }
}

TEST_F(SingleInstanceTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  Inbox inbox;
  auto guard = claim(inbox);
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().find("another user"), std::string::npos) << guard.error();
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsClosedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Inbox first;
  auto guard = claim(first);
  ASSERT_TRUE(guard && *guard);
  // Let the other user reach the socket; only the peer check stands in its way.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_file().c_str(), 0777), 0);

  const std::string bytes = frame(R"({"args":["/opt/t","intruder"],"cwd":"/"})");
  const std::string path = socket_file();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char reply;
    ssize_t n = ::recv(fd, &reply, 1, 0);
    ::_exit(n <= 0 ? 0 : 12);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  Inbox unused;
  auto second = claim(unused, {"/opt/t", "me"}, "/m");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.messages(), (std::vector<Message>{{{"/opt/t", "me"}, "/m"}}));
}

TEST_F(SingleInstanceTest, NewClaimSucceedsAfterTheGuardIsGone) {
  Inbox gone;
  {
    auto guard = claim(gone);
    ASSERT_TRUE(guard && *guard);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));

  Inbox next;
  auto guard = claim(next);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_NE(*guard, nullptr);
  Inbox unused;
  auto second = claim(unused, {"/opt/t", "again"}, "/a");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(next.wait_for(1));
  EXPECT_EQ(next.messages()[0], (Message{{"/opt/t", "again"}, "/a"}));
  EXPECT_TRUE(gone.messages().empty());
}

TEST_F(SingleInstanceTest, TwoFirstStartsAtOnceGiveOneGuard) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Inbox inbox;
    std::optional<Result<std::unique_ptr<SingleInstance>>> results[2];
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    auto start = [&](int i) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      }
      results[i].emplace(claim(inbox, {"/opt/t", std::to_string(i)}, "/" + std::to_string(i)));
    };
    std::thread a(start, 0), b(start, 1);
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    ASSERT_TRUE(*results[0]) << results[0]->error();
    ASSERT_TRUE(*results[1]) << results[1]->error();
    int winner = **results[0] ? 0 : 1;
    ASSERT_NE(**results[winner], nullptr);
    ASSERT_EQ(**results[1 - winner], nullptr);
    ASSERT_TRUE(inbox.wait_for(1));
    std::string loser = std::to_string(1 - winner);
    EXPECT_EQ(inbox.messages(), (std::vector<Message>{{{"/opt/t", loser}, "/" + loser}}));
  }
}

TEST_F(SingleInstanceTest, FallsBackToAPrivateFolderUnderTmp) {
  std::string id = "com.orvane.test-fallback-" + std::to_string(::getpid());
  std::string dir = "/tmp/" + id + "-" + std::to_string(::geteuid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/dir"}) {
    SCOPED_TRACE(runtime ? runtime : "unset");
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    Inbox inbox;
    auto guard = SingleInstance::claim(id, inbox.handler(), {"/opt/t"}, "/");
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(*guard, nullptr);
    EXPECT_EQ((*guard)->socket_path(), dir + "/instance.sock");
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  fs::remove_all(dir, ec);
}

TEST_F(SingleInstanceTest, UnusableIdentifiersAndPathsAreErrors) {
  Inbox inbox;
  for (const char* id : {"", ".", "..", "../escape", "a/b", "with space", ".hidden"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(SingleInstance::claim(id, inbox.handler(), {}, "/"));
  }
  // Unix socket addresses are short; a deep runtime folder cannot hold one.
  std::string deep = runtime_ + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto guard = SingleInstance::claim(kAppId, inbox.handler(), {}, "/");
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().find("too long"), std::string::npos) << guard.error();
}

}  // namespace
}  // namespace ov
