// The control commands: the hub guard, starting, stopping, re-keying, the port search and the
// hub page's replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "control/control.h"
#include "control/relay.h"
#include "fake/control_fixture.h"
#include "platform/posix/tcp_listener.h"

namespace ov {
namespace {

using nlohmann::json;
using testing::ControlTest;
using testing::HttpReply;
using testing::Relay;

// A JSON-RPC ping with id 7. Posting it to /control makes the server relay it to the hub page.
const char kPing[] = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

class ControlCommands : public ControlTest {};

// Holds every port of the control range that can be bound; closes them at the end.
struct HeldPorts {
  // Ports that another program already holds fail to bind and are skipped, so fds may hold fewer
  // than the whole range.
  explicit HeldPorts(std::uint16_t last = kLastControlPort) {
    for (unsigned port = kFirstControlPort; port <= last; ++port) {
      if (auto fd = listen_on_loopback(static_cast<std::uint16_t>(port), 1)) fds.push_back(*fd);
    }
  }
  ~HeldPorts() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// From any window but main, every command is refused as not the hub. From main outside the suite,
// each is refused as off. After both rounds, no token and no server were created.
TEST_F(ControlCommands, HubGuard) {
  const char* commands[] = {"ov_control_start", "ov_control_stop", "ov_control_server",
                            "ov_control_new_token", "ov_control_drop_session"};
  for (const char* name : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hub->call("app-draw-1", name, R"({"id":"x"})").error, "not_allowed: only the hub");
  }
  suite->suite = false;
  for (const char* name : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hub->call("main", name, R"({"id":"x"})").error, "off: not the suite");
  }
  // The token is read under token_mutex, the same lock the commands use.
  std::lock_guard lock(ctl->token_mutex);
  EXPECT_FALSE(ctl->token);
  EXPECT_FALSE(ctl->server);
}

// A missing id is reported even from a window the hub guard would refuse, so arguments are checked
// first. id must be a whole number from 0 to 2^64−1, written without a fraction or an exponent.
// Extra keys are ignored, except that "missing" must be a boolean when present. An accepted reply
// answers null even though no relay has that id.
TEST_F(ControlCommands, ArgumentErrorsComeFirst) {
  EXPECT_EQ(hub->call("app-draw-1", "ov_control_drop_session").error,
            "command ov_control_drop_session missing required key id");
  struct Case {
    std::string args;
    bool accepted;
  } cases[] = {
      {R"({"id":7})", true},
      {R"({"id":7,"answer":null,"missing":false})", true},
      {R"({"id":18446744073709551615})", true},
      {R"({"id":-1})", false},
      {R"({"id":1.5})", false},
      {R"({"id":1e2})", false},
      {R"({"id":"7"})", false},
      {R"({})", false},
      {R"({"id":7,"missing":"yes"})", false},
  };
  for (const auto& c : cases) {
    auto answer = hub->call("main", "ov_control_reply", c.args);
    EXPECT_EQ(answer.json.has_value(), c.accepted) << c.args << " " << answer.error.value_or("");
    if (c.accepted) {
      EXPECT_EQ(*answer.json, "null");
    }
  }
}

// The token is 43 characters of the URL-safe alphabet, and the answer's keys come out sorted. Both
// a second start and ov_control_server return the very same text.
TEST_F(ControlCommands, StartReportsTheServerAndASecondStartChangesNothing) {
  auto first = hub->call("main", "ov_control_start");
  ASSERT_TRUE(first.json);
  auto info = json::parse(*first.json);
  const auto p = info["port"].get<unsigned>();
  EXPECT_GE(p, kFirstControlPort);
  EXPECT_LE(p, kLastControlPort);
  const std::string t = info["token"];
  EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(*first.json, R"({"port":)" + std::to_string(p) + R"(,"running":true,"token":")" + t +
                             R"(","url":"http://127.0.0.1:)" + std::to_string(p) + R"(/mcp"})");
  EXPECT_EQ(hub->call("main", "ov_control_start").json, first.json);
  EXPECT_EQ(hub->call("main", "ov_control_server").json, first.json);
}

// Stopping keeps the token. While stopped, a second stop answers null and dropping a session
// answers false.
TEST_F(ControlCommands, StopStartKeepsTheToken) {
  start();
  const std::string first_token = token;
  stop_and_wait();
  EXPECT_EQ(hub->call("main", "ov_control_server").json, R"({"running":false})");
  EXPECT_EQ(hub->call("main", "ov_control_stop").json, "null");
  EXPECT_EQ(hub->call("main", "ov_control_drop_session", R"({"id":"x"})").json, "false");
  start();
  EXPECT_EQ(token, first_token);
}

// A token made while stopped is not discarded: the next start serves it.
TEST_F(ControlCommands, NewTokenWhileStoppedIsUsedByTheNextStart) {
  auto answer = hub->call("main", "ov_control_new_token");
  ASSERT_TRUE(answer.json);
  const std::string fresh = json::parse(*answer.json);
  EXPECT_EQ(fresh.size(), 43u);
  start();
  EXPECT_EQ(token, fresh);
}

// One set holds both kinds, so no value may repeat across the 50 rounds, whether as a token or as
// a session id.
TEST_F(ControlCommands, TokensAndSessionIdsAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = new_control_token();
    auto s = new_session_id();
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}"))) << t;
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
    EXPECT_TRUE(seen.insert(t).second);
    EXPECT_TRUE(seen.insert(s).second);
  }
}

// When every port is taken, start fails and leaves nothing running and no token. If another
// program freed a port and start succeeded, the server is stopped and the test tries again, up to
// five times.
TEST_F(ControlCommands, NoFreePortLeavesEverythingAsItWas) {
  // Another program may free a port of the range while this runs; try again then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    HeldPorts held;
    auto answer = hub->call("main", "ov_control_start");
    if (answer.json) {
      stop_and_wait();
      continue;
    }
    EXPECT_EQ(answer.error, "no free port near 47615");
    EXPECT_EQ(hub->call("main", "ov_control_server").json, R"({"running":false})");
    std::lock_guard lock(ctl->token_mutex);
    EXPECT_FALSE(ctl->token);
    return;
  }
  FAIL() << "the port range never stayed taken";
}

// The first bindable port is held, so start must skip it and search upward.
TEST_F(ControlCommands, StartTakesTheNextFreePort) {
  auto first_free = [] {
    for (unsigned port = kFirstControlPort; port <= kLastControlPort; ++port) {
      if (auto fd = listen_on_loopback(static_cast<std::uint16_t>(port), 1)) {
        ::close(*fd);
        return port;
      }
    }
    return 0u;
  };
  const unsigned free_port = first_free();
  ASSERT_NE(free_port, 0u);
  auto held = listen_on_loopback(static_cast<std::uint16_t>(free_port), 1);
  ASSERT_TRUE(held);
  start();
  ::close(*held);
  EXPECT_GT(port, free_port);
  // The running server's port cannot be bound by anyone else.
  EXPECT_FALSE(listen_on_loopback(port, 1));
}

TEST_F(ControlCommands, StoppedServerLetsItsPortGoOnceItsRequestsEnd) {
  start();
  const std::uint16_t first_port = port;
  // This policy answers nothing, so the relayed ping stays pending and keeps its request open.
  hub->set_policy([](testing::FakeHub&, const Relay&) {});  // the page keeps this one
  std::thread waiting([this] { post("/control", kPing); });
  ASSERT_TRUE(hub->wait_relays(1));
  hub->call("main", "ov_control_stop");
  // The waiting request keeps the old listener: a new start binds another port.
  auto answer = hub->call("main", "ov_control_start");
  ASSERT_TRUE(answer.json);
  EXPECT_NE(json::parse(*answer.json)["port"], first_port);
  // Answering the relay releases the waiting client, so the thread can be joined.
  hub->reply(hub->relays()[0].id, "null");
  waiting.join();
}

// A reply from an app window is refused. The first reply from main is delivered, and a second one
// for the same relay still answers null but does not change what the client got.
TEST_F(ControlCommands, ReplyOnlyFromTheHub) {
  start();
  hub->set_policy([](testing::FakeHub&, const Relay&) {});
  HttpReply reply;
  std::thread client([&] { reply = post("/control", kPing); });
  ASSERT_TRUE(hub->wait_relays(1));
  const auto id = hub->relays()[0].id;
  auto args = json{{"id", id}, {"answer", {{"jsonrpc", "2.0"}, {"id", 7}, {"result", "app"}}}};
  EXPECT_EQ(hub->call("app-draw-1", "ov_control_reply", args.dump()).error,
            "not_allowed: only the hub");
  args["answer"]["result"] = "hub";
  EXPECT_EQ(hub->call("main", "ov_control_reply", args.dump()).json, "null");
  // A second reply for the same relay does nothing.
  args["answer"]["result"] = "again";
  EXPECT_EQ(hub->call("main", "ov_control_reply", args.dump()).json, "null");
  client.join();
  EXPECT_EQ(reply.json()["result"], "hub");
}

TEST_F(ControlCommands, MissingOverridesTheAnswer) {
  start();
  // The true argument marks the hub as missing. The client then gets HTTP 200 with JSON-RPC error
  // −32603 and id null, whatever result the reply carried.
  hub->set_policy([](testing::FakeHub& page, const Relay& relay) {
    page.reply(relay.id, R"({"jsonrpc":"2.0","id":7,"result":{}})", true);
  });
  auto reply = post("/control", kPing);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(
      reply.body,
      R"({"error":{"code":-32603,"message":"Veltrim's hub is not listening"},"id":null,"jsonrpc":"2.0"})");
}

// ov_control_reply from main passes outside the suite, unlike the other control commands.
TEST_F(ControlCommands, ReplyFromTheMainWindowOutsideTheSuiteIsAccepted) {
  suite->suite = false;
  EXPECT_EQ(hub->call("main", "ov_control_reply", R"({"id":99})").json, "null");
}

}  // namespace
}  // namespace ov
