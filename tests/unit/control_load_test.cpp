// The control server under load on loopback: many clients at once, a hub that answers out of
// order, slow clients, and a stop while requests wait. Every loop here is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fake/connection_flood.h"
#include "fake/control_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::HttpReply;
using testing::raw_request;
using testing::Relay;
using testing::TestConnection;
using testing::without;

extern "C" char** environ;

// How many sockets a program started now finds open (it lists its own descriptors).
int sockets_a_started_program_inherits() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char ls[] = "ls", long_form[] = "-l", fds[] = "/proc/self/fd";
  char* argv[] = {ls, long_form, fds, nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; error == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    listing.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (error != 0) return -1;
  ::waitpid(pid, nullptr, 0);
  int sockets = 0;
  for (auto at = listing.find("socket:"); at != std::string::npos;
       at = listing.find("socket:", at + 1)) {
    ++sockets;
  }
  return sockets;
}

class ControlLoad : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    start();
  }

  std::string ping(int id) const {
    return raw_request("POST", "/control", headers(),
                       R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}");
  }

  // Keeps the relays the page gets, to answer them later in an order of the test's choosing.
  void hold_relays() {
    hub->set_policy([this](testing::FakeHub&, const Relay& relay) {
      std::lock_guard lock(held_mutex);
      held.push_back(relay);
    });
  }
  std::vector<Relay> take_held() {
    std::lock_guard lock(held_mutex);
    return std::exchange(held, {});
  }

  // A tool with the token sends 40 pings beside the flood, each on a fresh connection as a
  // script makes it, and must get every answer, each within a generous deadline.
  void expect_every_ping_answered_beside(testing::ConnectionFlood& flood) {
    ASSERT_TRUE(flood.wait_until_reopening(std::chrono::seconds(30)));
    constexpr int kRequests = 40;
    int answered = 0;
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < kRequests; ++i) {
      const auto began = std::chrono::steady_clock::now();
      TestConnection tool(port, std::chrono::seconds(10));
      HttpReply reply = tool.exchange(ping(i));
      slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
      if (reply.status == 200 && reply.json()["id"] == i) ++answered;
    }
    const long long received = flood.received();
    const auto reopened = flood.stop();
    EXPECT_EQ(answered, kRequests)
        << "slowest answer after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
        << " ms; the other process reopened " << reopened << " connections and read " << received
        << " bytes of answers";
  }

  std::mutex held_mutex;
  std::vector<Relay> held;
};

TEST_F(ControlLoad, ThousandsOfRequestsAnsweredOutOfOrderReachTheirOwnClients) {
  constexpr int kClients = 32;
  constexpr int kRequestsEach = 100;
  hold_relays();
  // The page answers whatever has arrived, newest first, every few milliseconds.
  std::atomic<bool> done{false};
  std::thread page([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      auto batch = take_held();
      std::reverse(batch.begin(), batch.end());
      for (const auto& relay : batch) hub->reply(relay.id, testing::FakeHub::echo(relay).dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> right{0};
  std::vector<std::string> wrong;
  std::mutex wrong_mutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      TestConnection connection(port);
      for (int i = 0; i < kRequestsEach; ++i) {
        const int id = c * 1000 + i;
        HttpReply reply = connection.exchange(ping(id));
        if (reply.status == 200 && reply.json()["id"] == id) {
          ++right;
        } else {
          std::lock_guard lock(wrong_mutex);
          wrong.push_back(std::to_string(id) + ": " + std::to_string(reply.status) + " " +
                          reply.body);
          return;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  done = true;
  page.join();
  EXPECT_EQ(right.load(), kClients * kRequestsEach);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

TEST_F(ControlLoad, SlowClientsDoNotHoldUpTheOthers) {
  // Half a request line, half the headers, a body that never comes, and idle connections.
  std::vector<std::unique_ptr<TestConnection>> slow;
  const std::string full = ping(1);
  const std::string parts[] = {full.substr(0, 10), full.substr(0, full.find("\r\n\r\n")),
                               full.substr(0, full.size() - 5), ""};
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<TestConnection>(port));
    if (!parts[i % 4].empty()) {
      ASSERT_TRUE(slow.back()->send(parts[i % 4]));
    }
  }
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      TestConnection connection(port);
      for (int i = 0; i < 20; ++i) {
        if (connection.exchange(ping(c * 100 + i)).status == 200) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), 8 * 20);
}

TEST_F(ControlLoad, StoppingWhileRequestsWaitLosesNoAnswerTheHubGives) {
  constexpr int kWaiting = 24;
  hold_relays();
  std::vector<HttpReply> replies(kWaiting);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] {
      TestConnection connection(port);
      replies[i] = connection.exchange(ping(i));
    });
  }
  ASSERT_TRUE(hub->wait_relays(kWaiting));
  hub->call("main", "ov_control_stop");
  for (const auto& relay : take_held()) hub->reply(relay.id, testing::FakeHub::echo(relay).dump());
  for (auto& client : clients) client.join();
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(replies[i].status, 200u) << i;
    EXPECT_EQ(replies[i].json()["id"], i);
  }
}

TEST_F(ControlLoad, AFullTableMakesRoomByClosingTheLongestWaitingConnection) {
  std::vector<std::unique_ptr<TestConnection>> open;
  for (int i = 0; i < 300; ++i) open.push_back(std::make_unique<TestConnection>(port));
  // The newest connection is served at once, and so is one from the middle; the oldest made
  // room for the ones past the limit.
  EXPECT_EQ(open.back()->exchange(ping(9)).status, 200u);
  EXPECT_EQ(open[150]->exchange(ping(10)).status, 200u);
  EXPECT_TRUE(open.front()->closed_by_server());
}

TEST_F(ControlLoad, AConnectionHasAFewSecondsToSendItsHeaders) {
  const auto began = std::chrono::steady_clock::now();
  TestConnection idle(port, std::chrono::seconds(60));
  TestConnection half(port, std::chrono::seconds(60));
  const std::string request = ping(1);
  ASSERT_TRUE(half.send(request.substr(0, 30)));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(half.closed_by_server());
  // After an answer the same few seconds start again for the next request.
  TestConnection kept(port, std::chrono::seconds(60));
  EXPECT_EQ(kept.exchange(request).status, 200u);
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
}

// Programs started while connections are being accepted (an installer, say) inherit none of
// them: each accepted socket is close-on-exec from its first moment.
TEST_F(ControlLoad, NoProgramStartedMeanwhileInheritsAConnection) {
  const int before = sockets_a_started_program_inherits();
  ASSERT_GE(before, 0);
  testing::ConnectionFlood flood(port, 300, "");
  ASSERT_TRUE(flood.wait_until_reopening(std::chrono::seconds(30)));
  int starts = 0;
  int leaked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (starts < 200 && std::chrono::steady_clock::now() < deadline) {
    const int found = sockets_a_started_program_inherits();
    ASSERT_GE(found, 0);
    ++starts;
    if (found > before) ++leaked;
  }
  const long reopened = flood.stop();
  EXPECT_EQ(leaked, 0) << "of " << starts << " programs, while " << reopened
                       << " connections were accepted";
}

// Another local process without the token holds more connections than the server keeps,
// some of them half-sent, and reopens each one the server drops; a tool with the token is
// still answered promptly, every time.
TEST_F(ControlLoad, AToolWithTheTokenIsServedBesideHundredsOfHeldAndReopenedConnections) {
  testing::ConnectionFlood flood(port, 400, "POST /control HTTP/1.1\r\nHost: 127.0.0.1:");
  expect_every_ping_answered_beside(flood);
}

// Another local process without the token keeps more connections than the server keeps busy
// with whole requests written back to back (each is refused, the next one is read at once),
// and reopens each one the server drops; a tool with the token is still answered, every time.
TEST_F(ControlLoad, AToolWithTheTokenIsServedBesideHundredsOfPipeliningConnections) {
  const std::string refused =
      raw_request("POST", "/control", without(headers(), "Authorization"), "{}");
  testing::ConnectionFlood flood(port, 300, refused, testing::FloodStyle::Pipelining);
  expect_every_ping_answered_beside(flood);
}

}  // namespace
}  // namespace ov
