// The control server under load on loopback: many clients at once, a hub that answers out of
// order, slow clients, and a stop while requests wait. Every loop here is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fake/control_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::HttpReply;
using testing::raw_request;
using testing::Relay;
using testing::TestConnection;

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

TEST_F(ControlLoad, ConnectionsBeyondTheLimitAreClosedAndTheServerGoesOn) {
  std::vector<std::unique_ptr<TestConnection>> open;
  for (int i = 0; i < 300; ++i) open.push_back(std::make_unique<TestConnection>(port));
  // The ones past the limit are closed by the server.
  EXPECT_TRUE(open.back()->closed_by_server());
  open.clear();
  // Once they are gone, new connections are served again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  HttpReply reply;
  while (std::chrono::steady_clock::now() < deadline) {
    TestConnection connection(port);
    reply = connection.exchange(ping(9));
    if (reply.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.status, 200u);
}

}  // namespace
}  // namespace ov
