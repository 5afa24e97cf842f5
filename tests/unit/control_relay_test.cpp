// The relay to the hub page: its script, its ids, and answers that come late, out of order or
// never.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "control/control.h"
#include "control/endpoint.h"
#include "control/relay.h"
#include "fake/control_fixture.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::HttpReply;
using testing::Relay;

// The expected script calls window.__ovDesktopControl with the relay id, the message with its keys
// sorted, and the session id as a JS string with its quote escaped. A page without that function
// instead invokes ov_control_reply itself, with answer null and missing set to true.
TEST(RelayScript, CallsTheHubCallbackOrAnswersForAPageWithout) {
  EXPECT_EQ(relay_script(12, json{{"method", "m"}, {"id", 1}}, "control:a\"b"),
            "window.__ovDesktopControl?window.__ovDesktopControl(12,{\"id\":1,\"method\":\"m\"},"
            "{id:\"control:a\\\"b\"}):window.__ovShellIpc.invoke('ov_control_reply',"
            "{id:12,answer:null,missing:true})");
}

TEST(ControlHelpers, SessionLabels) {
  struct Case {
    std::string text;
    std::string label;
  } cases[] = {
      {"my tool!", "mytool"},
      {"", ""},
      {"%%%", ""},
      {std::string(100, 'a'), std::string(64, 'a')},
      // Characters are counted before anything is dropped.
      {std::string(63, '.') + "ab", "a"},
      {"\xC3\xA9" + std::string(63, 'b') + "c", std::string(63, 'b')},
  };
  // Worked case: 63 dots plus "ab" is 65 characters. The first 64 are the dots and "a", and
  // dropping the dots leaves "a". With "é" first, 64 characters are "é" and 63 b's, so counting
  // bytes instead would have kept only 62 b's.
  for (const auto& c : cases) EXPECT_EQ(sanitize_session_label(c.text), c.label) << c.text;
}

// nlohmann::json objects keep their keys in sorted order, so "error" is written before "id" and
// "jsonrpc" whatever order they were added in.
TEST(ControlHelpers, JsonRpcErrorIsWrittenWithSortedKeys) {
  EXPECT_EQ(jsonrpc_error(json("a"), -32000, "No").dump(),
            R"({"error":{"code":-32000,"message":"No"},"id":"a","jsonrpc":"2.0"})");
}

// Only the label "main" with the flag true passes. The flag is checked first: "app-draw-1" with
// false gets "off", not "not_allowed". The label comparison is case-sensitive, so "MAIN" is
// refused.
TEST(ControlHelpers, HubGuard) {
  EXPECT_EQ(require_hub("main", true), std::nullopt);
  EXPECT_EQ(require_hub("app-draw-1", true), "not_allowed: only the hub");
  EXPECT_EQ(require_hub("main", false), "off: not the suite");
  EXPECT_EQ(require_hub("app-draw-1", false), "off: not the suite");
  EXPECT_EQ(require_hub("MAIN", true), "not_allowed: only the hub");
}

class ControlRelay : public ControlTest {
 protected:
  HttpReply ping(int id) {
    return post("/control", R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}");
  }
};

// The relay id counter outlives a stop_and_wait and a new start, so three pings across two servers
// get ids 1, 2 and 3.
TEST_F(ControlRelay, IdsStartAtOneAndGoOnAcrossServers) {
  start();
  ping(1);
  ping(2);
  stop_and_wait();
  start();
  ping(3);
  auto relays = hub->relays();
  ASSERT_EQ(relays.size(), 3u);
  for (std::size_t i = 0; i < relays.size(); ++i) EXPECT_EQ(relays[i].id, i + 1);
}

TEST_F(ControlRelay, ConcurrentClientsGetTheirOwnAnswersInAnyOrder) {
  start();
  // A policy that does nothing leaves every relay unanswered, so the test answers all six itself,
  // newest first, once they are all waiting.
  hub->set_policy([](testing::FakeHub&, const Relay&) {});
  constexpr int kClients = 6;
  std::vector<HttpReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { replies[i] = ping(100 + i); });
  ASSERT_TRUE(hub->wait_relays(kClients));
  auto relays = hub->relays();
  std::set<std::uint64_t> ids;
  for (auto it = relays.rbegin(); it != relays.rend(); ++it) {
    ids.insert(it->id);
    hub->reply(it->id, testing::FakeHub::echo(*it).dump());
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i].json()["id"], 100 + i);
  // Once every client has its answer, the pending table must be empty. Each answer removed its own
  // entry.
  std::lock_guard lock(ctl->pending_mutex);
  EXPECT_TRUE(ctl->pending.empty());
}

TEST_F(ControlRelay, WithoutAHubThatTakesTheScriptEveryMessageFailsAtOnce) {
  start();
  // The 60-second wait makes the 30-second bound below meaningful: a failure that fast cannot have
  // come from the relay timing out.
  ctl->relay_wait = std::chrono::seconds(60);
  struct Case {
    const char* what;
    std::function<void()> take_away;
    std::function<void()> give_back;
  } cases[] = {
      {"no window main", [this] { app.remove_window("main"); },
       [this] {
         WindowSpec window_spec;
         window_spec.label = "main";
         (void)app.build_window(std::move(window_spec));
       }},
      {"the hub refuses the script", [this] { app.fake("main")->refuses_scripts = true; },
       [this] { app.fake("main")->refuses_scripts = false; }},
  };
  // Each case pings with its own id, starting at 4, so the expected error body can name the exact
  // id it must echo.
  int id = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub->on_main(c.take_away);
    const auto relays_before = hub->relays().size();
    auto began = std::chrono::steady_clock::now();
    auto reply = ping(id);
    // Far below the relay's wait: nothing waited for a page.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(reply.body, R"({"error":{"code":-32603,"message":"Internal error"},"id":)" +
                              std::to_string(id) + R"(,"jsonrpc":"2.0"})");
    // No relay was recorded and nothing is left pending, so the failure happened before any entry
    // was registered for a page answer.
    EXPECT_EQ(hub->relays().size(), relays_before);
    {
      std::lock_guard lock(ctl->pending_mutex);
      EXPECT_TRUE(ctl->pending.empty());
    }
    // A hub again, for the next case and the stop at the end.
    hub->on_main(c.give_back);
    ++id;
  }
}

TEST_F(ControlRelay, APageThatNeverAnswersGivesInternalErrorAndALateReplyIsDropped) {
  start();
  // With a 200 ms wait and a silent hub, the ping ends in Internal error. The late
  // ov_control_reply for that relay id then answers null and leaves the pending table empty.
  ctl->relay_wait = std::chrono::milliseconds(200);
  hub->set_policy([](testing::FakeHub&, const Relay&) {});
  auto reply = ping(5);
  EXPECT_EQ(reply.json()["error"]["message"], "Internal error");
  ASSERT_EQ(hub->relays().size(), 1u);
  EXPECT_EQ(
      hub->call("main", "ov_control_reply", json{{"id", hub->relays()[0].id}, {"answer", 1}}.dump())
          .json,
      "null");
  std::lock_guard lock(ctl->pending_mutex);
  EXPECT_TRUE(ctl->pending.empty());
}

}  // namespace
}  // namespace ov
