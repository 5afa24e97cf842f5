/*
 * Tests the single-instance guard end to end over its Unix socket. The first claim for an
 * identifier gets a guard whose listener waits at `<runtime folder>/<id>/instance.sock`. Each
 * later claim sends its arguments and working folder there and reports `handed_over` once the
 * listener confirms. The listener passes every accepted message to the first claim's handler on
 * its own thread, and `Inbox` collects them. The fixture points `XDG_RUNTIME_DIR` at a fresh
 * private temporary folder for each test and restores the variable afterwards. `frame` and
 * `exchange_raw` speak the wire format directly: a 4-byte length, a JSON body, and one `kAck` byte
 * when the message is taken.
 */
#include "platform/posix/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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

// The name of the folder created under the runtime folder; `folder()` and `socket_file()` build
// the paths the tests expect from it.
constexpr char kAppId[] = "com.orvane.test";
using Kind = InstanceClaim::Kind;

// One delivery as the handler received it; the defaulted `==` lets whole vectors of deliveries be
// compared in order.
struct Message {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const Message&) const = default;
};

// Collects what a guard's listener hands over, from its thread.
class Inbox {
 public:
  // The lambda holds a raw `this`, so every test declares its `Inbox` before the claim that uses
  // it, and the Inbox is destroyed only after the guard. Notifying under the lock wakes `wait_for`
  // with the new count already visible.
  SingleInstance::MessageHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      got_.push_back({std::move(args), std::move(cwd)});
      changed_.notify_all();
    };
  }
  // Generous: only a broken guard ever waits this long.
  bool wait_for(std::size_t count) {
    // Returns false when fewer than `count` messages have arrived after 30 s; the tests ASSERT on
    // this, so a missing delivery fails the test instead of hanging it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= count; });
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so a test can inspect the messages while the listener thread goes on
    // appending.
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> got_;
};

// Prefixes the body with its length as four big-endian bytes; for example, a 300-byte body (0x12C)
// gets the header 00 00 01 2C.
std::string frame(const std::string& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

int connect_to(const std::string& path) {
  // Returns -1 when either socket() or connect() fails; the callers assert on that or treat it as
  // "no connection".
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};  // a safety net against a hang, not a timing condition
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zero-initialised and at most `sun_path - 1` bytes are copied, so the path always
  // stays terminated, and a longer one is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and returns everything the listener answers before it closes.
std::optional<std::string> exchange_raw(const std::string& path, const std::string& bytes) {
  // Returns nullopt only when the connection fails; an empty string means the listener closed
  // without answering.
  int fd = connect_to(path);
  if (fd < 0) return std::nullopt;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // After the SHUT_WR above, the listener sees end of stream, so a truncated frame is judged at
  // once instead of waiting out the peer timeout; the loop ends at close (0) or at an error or the
  // 30 s timeout (-1).
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// lstat reports a symbolic link's own mode rather than its target's; the mask keeps the permission
// bits plus setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `saved_runtime_` stays empty when the variable was unset, and TearDown then unsets it again.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    // mkdtemp replaces the X's in place and creates the folder with mode 0700, so `tmpl` then
    // holds the new folder's path.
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
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(runtime_, ec);
  }

  std::string folder() const { return runtime_ + "/" + kAppId; }
  std::string socket_file() const { return folder() + "/instance.sock"; }

  static InstanceClaim claim(Inbox& inbox,
                             const std::vector<std::string>& args = {"/usr/bin/tessaly"},
                             const std::string& cwd = "/", SingleInstance::Limits limits = {}) {
    // Uses default arguments and cwd and default-constructed Limits unless a test passes its own.
    return SingleInstance::claim(kAppId, inbox.handler(), args, cwd, limits);
  }

  std::string runtime_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  EXPECT_EQ(guard.guard->socket_path(), socket_file());
  // The claim creates the app folder private to the user.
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
  // Each hand-over adds one message to `first`, so the i-th case waits for i + 1 in total and
  // compares only the newest.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The second claim's own handler is never called because it never becomes first, which the
    // last check confirms.
    auto second = claim(unused, cases[i].sent.args, cases[i].sent.cwd);
    EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
    ASSERT_TRUE(first.wait_for(i + 1));
    EXPECT_EQ(first.messages().back(), cases[i].sent);
  }
  EXPECT_EQ(first.messages().size(), cases.size());
  EXPECT_TRUE(unused.messages().empty());
}

TEST_F(SingleInstanceTest, ArgumentsThatAreNotUtf8ArriveAsText) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  Inbox unused;
  // A trailing 0xFF and a lone 0xC3 lead byte are both invalid UTF-8; the expected message
  // replaces each one with the same three-byte sequence and keeps the rest.
  auto second = claim(unused, {"/opt/t", "bad-\xFF.txt"}, "/x\xC3");
  EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.messages()[0], (Message{{"/opt/t", "bad-\xEF\xBF\xBD.txt"}, "/x\xEF\xBF\xBD"}));
}

TEST_F(SingleInstanceTest, ListenerTakesOnlyWellFormedMessages) {
  Inbox first;
  auto guard = claim(first);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;

  struct Case {
    const char* name;
    std::string bytes;
    bool taken;
  };
  // Written by hand in `frame`'s byte order; only 64 bytes follow, far fewer than the header
  // announces.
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
  // Counts the cases the listener should deliver, so that the final hand-over can be expected at
  // position `taken`.
  std::size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange_raw(socket_file(), c.bytes);
    ASSERT_TRUE(reply);
    // A taken message is answered with exactly one `kAck` byte before the close; a refused one is
    // closed with no byte at all.
    EXPECT_EQ(*reply, c.taken ? std::string(1, SingleInstance::kAck) : std::string());
    if (c.taken) ++taken;
  }
  // Each exchange above waited for its connection to close, which comes before the delivery,
  // so all earlier messages are delivered before this one.
  Inbox unused;
  auto last = claim(unused, {"/opt/t", "last"}, "/l");
  EXPECT_EQ(last.kind, Kind::handed_over) << last.error;
  ASSERT_TRUE(first.wait_for(taken + 1));
  auto got = first.messages();
  ASSERT_EQ(got.size(), taken + 1);
  EXPECT_EQ(got[0], (Message{{"/opt/t", "a"}, "/w"}));
  // The "extra members" case arrives with empty args and cwd "/w"; the unknown member "v" is
  // dropped.
  EXPECT_EQ(got[1], (Message{{}, "/w"}));
  EXPECT_EQ(got[2], (Message{{"/opt/t", "last"}, "/l"}));
}

// Whether the connection is still open on our side and the listener has neither answered nor
// closed it.
bool still_waiting(int fd) {
  // A timeout of 0 polls without waiting; a close or an answer from the listener would make the
  // socket readable, so 0 ready descriptors means neither has happened.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST_F(SingleInstanceTest, StalledClientsHoldUpNobody) {
  SingleInstance::Limits patient;
  // A peer timeout longer than the test keeps the stalled clients open, which the check at the end
  // relies on.
  patient.peer_timeout = std::chrono::seconds(60);  // the stalled ones stay for the whole test
  Inbox first;
  auto guard = claim(first, {"/usr/bin/tessaly"}, "/", patient);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;

  // Forty clients that connect and send nothing, ten that stop inside their message.
  std::vector<int> stalled;
  // Forty clients that sent nothing; the ten below send 9 bytes each, the 4-byte header and 5
  // bytes of the body.
  for (int i = 0; i < 40; ++i) stalled.push_back(connect_to(socket_file()));
  const std::string partial = frame(R"({"args":["/opt/t","never"],"cwd":"/"})").substr(0, 9);
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(connect_to(socket_file()));
    ::send(stalled.back(), partial.data(), partial.size(), MSG_NOSIGNAL);
  }
  for (int fd : stalled) ASSERT_GE(fd, 0);

  Inbox unused;
  // Each claim must be handed over and delivered while all fifty stalled connections stay open.
  for (int i = 0; i < 3; ++i) {
    auto second = claim(unused, {"/opt/t", "doc-" + std::to_string(i)}, "/w");
    EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
    ASSERT_TRUE(first.wait_for(i + 1));
  }
  EXPECT_EQ(first.messages(), (std::vector<Message>{{{"/opt/t", "doc-0"}, "/w"},
                                                    {{"/opt/t", "doc-1"}, "/w"},
                                                    {{"/opt/t", "doc-2"}, "/w"}}));
  for (int fd : stalled) {
    EXPECT_TRUE(still_waiting(fd)) << "a stalled client was dropped before its deadline";
    ::close(fd);
  }
}

TEST_F(SingleInstanceTest, AStartTheListenerCannotServeIsToldSo) {
  SingleInstance::Limits few;
  few.peer_timeout = std::chrono::seconds(60);
  // Four stalled clients are enough to fill every place.
  few.max_connections = 4;
  Inbox first;
  auto guard = claim(first, {"/usr/bin/tessaly"}, "/", few);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(connect_to(socket_file()));

  // Every place is taken: the start waits in the queue, is not answered in time, and says so.
  SingleInstance::Limits impatient;
  // A short hand-over timeout lets the queued claim give up quickly instead of waiting out the
  // default.
  impatient.hand_over_timeout = std::chrono::milliseconds(300);
  Inbox unused;
  auto refused = claim(unused, {"/opt/t", "refused"}, "/r", impatient);
  // The claim neither became first nor handed over, and its error names the missing confirmation.
  EXPECT_EQ(refused.kind, Kind::not_taken);
  EXPECT_NE(refused.error.find("did not confirm"), std::string::npos) << refused.error;

  // Once a place frees, the start that gave up is not delivered after all; the next one is.
  ::close(stalled.back());
  stalled.pop_back();
  auto taken = claim(unused, {"/opt/t", "taken"}, "/t");
  EXPECT_EQ(taken.kind, Kind::handed_over) << taken.error;
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.messages(), (std::vector<Message>{{{"/opt/t", "taken"}, "/t"}}));
  for (int fd : stalled) ::close(fd);
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadInstanceIsReplaced) {
  // A private folder is made in advance so that the folder checks pass and only the leftover
  // socket stands in the way.
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  {
    // What a killed instance leaves behind: the socket file, nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_file().c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file, and closing without unlinking leaves it behind with no
    // listener, so a connect to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket_file()));

  Inbox first;
  auto guard = claim(first);
  // The claim must replace the leftover file and become first, not treat it as a running instance.
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;

  Inbox unused;
  auto second = claim(unused, {"/opt/t", "after-crash"}, "/c");
  EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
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
    // Clears whatever the previous case left; the "-real" target folder stays until TearDown
    // removes the whole runtime folder.
    fs::remove_all(folder(), ec);
    c.make(folder());
    Inbox inbox;
    auto guard = claim(inbox);
    EXPECT_EQ(guard.kind, Kind::unguarded);
    if (guard.kind == Kind::unguarded) {
      // The error names the refused folder.
      EXPECT_NE(guard.error.find(folder()), std::string::npos) << guard.error;
    }
    // fs::remove deletes the link itself, not its target.
    fs::remove(folder(), ec);
  }
}

TEST_F(SingleInstanceTest, FolderOfAnotherUserIsRefused) {
  // Only root can chown the folder to uid 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  Inbox inbox;
  auto guard = claim(inbox);
  ASSERT_EQ(guard.kind, Kind::unguarded);
  EXPECT_NE(guard.error.find("another user"), std::string::npos) << guard.error;
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsClosedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Inbox first;
  auto guard = claim(first);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  // Let the other user reach the socket; only the peer check stands in its way.
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_file().c_str(), 0777), 0);

  const std::string bytes = frame(R"({"args":["/opt/t","intruder"],"cwd":"/"})");
  const std::string path = socket_file();
  // The child runs only system calls and leaves through _exit.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because once the user id is dropped the process can no longer
    // change it. Exit codes 10 to 12 tell which step failed; 0 means the listener closed without
    // answering.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating zero as well.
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

  // A folder that others can search is refused by the claim (see UnsafeFolderIsRefused), so it is
  // made private again before the next claim.
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
  Inbox unused;
  auto second = claim(unused, {"/opt/t", "me"}, "/m");
  EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
  ASSERT_TRUE(first.wait_for(1));
  // Only "me" arrives; the other user's message was never delivered.
  EXPECT_EQ(first.messages(), (std::vector<Message>{{{"/opt/t", "me"}, "/m"}}));
}

TEST_F(SingleInstanceTest, NewClaimSucceedsAfterTheGuardIsGone) {
  Inbox gone;
  {
    // The guard is destroyed when this block ends, and its socket file has to go with it.
    auto guard = claim(gone);
    ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  }
  // symlink_status also catches a leftover entry that a plain exists() would follow or miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_file())));

  Inbox next;
  auto guard = claim(next);
  ASSERT_EQ(guard.kind, Kind::first) << guard.error;
  Inbox unused;
  auto second = claim(unused, {"/opt/t", "again"}, "/a");
  EXPECT_EQ(second.kind, Kind::handed_over) << second.error;
  ASSERT_TRUE(next.wait_for(1));
  EXPECT_EQ(next.messages()[0], (Message{{"/opt/t", "again"}, "/a"}));
  // The old handler is not called after its guard is gone.
  EXPECT_TRUE(gone.messages().empty());
}

TEST_F(SingleInstanceTest, TwoFirstStartsAtOnceGiveOneGuard) {
  // Twenty rounds give the race repeated chances to go wrong.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Inbox inbox;
    std::optional<InstanceClaim> results[2];
    std::mutex m;
    std::condition_variable cv;
    // Both threads wait on `go`, so they are released together and their claims overlap as closely
    // as possible.
    bool go = false;
    auto start = [&](int i) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return go; });
      }
      // Both threads share one inbox, so the winner's handler receives the loser's message.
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
    // Whichever thread got `first` is the winner; the other must have handed over, and exactly one
    // message must arrive.
    int winner = results[0]->kind == Kind::first ? 0 : 1;
    ASSERT_EQ(results[winner]->kind, Kind::first) << results[winner]->error;
    ASSERT_EQ(results[1 - winner]->kind, Kind::handed_over) << results[1 - winner]->error;
    ASSERT_TRUE(inbox.wait_for(1));
    std::string loser = std::to_string(1 - winner);
    EXPECT_EQ(inbox.messages(), (std::vector<Message>{{{"/opt/t", loser}, "/" + loser}}));
  }
}

TEST_F(SingleInstanceTest, FallsBackToAPrivateFolderUnderTmp) {
  // The pid keeps concurrent test runs apart, and the fallback folder is expected at
  // /tmp/<id>-<euid>.
  std::string id = "com.orvane.test-fallback-" + std::to_string(::getpid());
  std::string dir = "/tmp/" + id + "-" + std::to_string(::geteuid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  // An unset variable and a relative path must both lead to the same fallback folder.
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/dir"}) {
    SCOPED_TRACE(runtime ? runtime : "unset");
    if (runtime) {
      ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    Inbox inbox;
    // Calls claim directly because the identifier differs from kAppId.
    auto guard = SingleInstance::claim(id, inbox.handler(), {"/opt/t"}, "/");
    ASSERT_EQ(guard.kind, Kind::first) << guard.error;
    EXPECT_EQ(guard.guard->socket_path(), dir + "/instance.sock");
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  fs::remove_all(dir, ec);
}

TEST_F(SingleInstanceTest, UnusableIdentifiersAndPathsAreErrors) {
  Inbox inbox;
  // Empty and dot names, path separators, spaces and a leading dot are all refused before any
  // folder is touched.
  for (const char* id : {"", ".", "..", "../escape", "a/b", "with space", ".hidden"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(SingleInstance::claim(id, inbox.handler(), {}, "/").kind, Kind::unguarded);
  }
  // Unix socket addresses are short; a deep runtime folder cannot hold one.
  std::string deep = runtime_ + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto guard = SingleInstance::claim(kAppId, inbox.handler(), {}, "/");
  ASSERT_EQ(guard.kind, Kind::unguarded);
  EXPECT_NE(guard.error.find("too long"), std::string::npos) << guard.error;
}

}  // namespace
}  // namespace ov
