// The check's outcomes and dialogs, with the feed answered in memory.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fake/fake_app.h"
#include "minisign_tool.h"
#include "updates/check.h"
#include "updates/settings.h"

namespace ov::updates {
namespace {

using ov::testing::base64;
using ov::testing::FakeApp;
using ov::testing::MinisignKeys;
using namespace std::chrono_literals;

// The check fills in the placeholders; `feed_answers` expects them to become linux, this build's
// arch and 0.4.0.
constexpr const char* kFeed = "https://updates.example/{{target}}/{{arch}}/{{current_version}}";

// Answers the check's HTTP requests from `answers`, keyed by exact URL, and records each request.
class FakeFeed {
 public:
  struct Canned {
    long status = 200;
    std::string body;
    // When set, the request fails with this error instead of giving a status.
    std::optional<std::string> failure;  // no answer at all
  };

  HttpGet get() {
    return [this](const HttpGetRequest& request) -> Result<HttpGetAnswer> {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      auto it = answers.find(request.url);
      // Any URL without a canned answer gets a 404 with the reason "Not Found", which the
      // failed-download case relies on.
      if (it == answers.end()) return HttpGetAnswer{404, "Not Found", {}};
      if (it->second.failure) return fail(*it->second.failure);
      return HttpGetAnswer{
          it->second.status, "",
          std::vector<std::uint8_t>(it->second.body.begin(), it->second.body.end())};
    };
  }
  // Returns a copy under the lock, because requests are recorded on the check's worker thread.
  std::vector<HttpGetRequest> taken() {
    std::lock_guard lock(mutex_);
    return requests;
  }

  // Unlike the other fields, `answers` is not locked; tests change it only while no check is
  // running.
  std::map<std::string, Canned> answers;
  std::vector<HttpGetRequest> requests;

 private:
  std::mutex mutex_;
};

class UpdateCheck : public ::testing::Test {
 public:
  void SetUp() override { use_feed(kFeed); }

  // Registers a fresh Updates state with this endpoint and the public key named `key`, replacing
  // whatever was registered before.
  void use_feed(const std::string& endpoint, const std::string& key = "a") {
    auto updates = std::make_shared<Updates>();
    updates->config = UpdateConfig{endpoint, MinisignKeys::shared().public_key(key), false};
    app.state().manage(updates);
  }
  Updates& state() { return app.state().get<Updates>(); }
  // Reads the flag under its mutex; it is held while a check runs and decides.
  bool busy() {
    std::lock_guard lock(state().busy_mutex);
    return state().busy;
  }

  // The feed's answer at its address for this build.
  void feed_answers(long status, std::string body) {
    // Replaces any earlier answer at this address.
    feed.answers["https://updates.example/linux/" + arch() + "/0.4.0"] = {status, body, {}};
  }
  static std::string arch() { return this_build()->arch; }

  // A release of `version` whose download is `installer`, signed with `key`.
  void offer(const std::string& version, const std::string& installer, const char* key = "a") {
    // The signature covers the installer bytes plus "version:" and the version, so a signature
    // made for another version is detectable.
    std::string signature = MinisignKeys::shared().sign(key, installer, "version:" + version);
    feed_answers(200, R"({"version":"v)" + version + R"(","platforms":{"linux-)" + arch() +
                          R"(":{"url":"https://downloads.example/app","signature":")" +
                          base64(signature) + R"("}}})");
    // The feed JSON points to this URL, so the installer is what a download of it returns.
    feed.answers["https://downloads.example/app"] = {200, installer, {}};
  }

  // Runs a check on a worker, as the runtime would, and shows its dialogs meanwhile.
  std::future<std::optional<CheckOutcome>> start_check(bool interactive) {
    // A new thread for every check, so the test thread stays free to pump the app's posted work.
    return std::async(std::launch::async, [this, interactive] {
      return run_update_check(app, interactive, feed.get());
    });
  }
  // Shows what the check posted until `count` messages are up, for at most 10 s.
  bool wait_for_messages(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Runs the work the check posted to the app, which is how its dialogs appear.
      app.drain();
      if (app.dialogs_.message_count() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Pumps until the check has finished, then once more for anything it posted at the very end.
  std::optional<CheckOutcome> finish(std::future<std::optional<CheckOutcome>>& check) {
    while (check.wait_for(5ms) != std::future_status::ready) app.drain();
    app.drain();
    return check.get();
  }
  std::optional<CheckOutcome> check_now(bool interactive) {
    auto check = start_check(interactive);
    return finish(check);
  }

  FakeApp app;
  FakeFeed feed;
};

// No outcome reads as "(no outcome)" (the check started an installer), success as its value,
// failure with an "error: " prefix.
std::string text_of(const std::optional<CheckOutcome>& outcome) {
  if (!outcome) return "(no outcome)";
  return outcome->ok() ? outcome->value() : "error: " + outcome->error();
}

TEST_F(UpdateCheck, WithoutAFeedAnswersOffAndAsksNothing) {
  // Replaces the fixture's state with one that has no feed configuration.
  app.state().manage(std::make_shared<Updates>());
  EXPECT_EQ(text_of(check_now(true)), "off");
  EXPECT_TRUE(feed.taken().empty());
  EXPECT_EQ(app.dialogs_.message_count(), 0u);
}

TEST_F(UpdateCheck, AsksTheFeedForThisBuild) {
  feed_answers(204, "");
  EXPECT_EQ(text_of(check_now(false)), "current");
  auto requests = feed.taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://updates.example/linux/" + arch() + "/0.4.0");
  EXPECT_EQ(requests[0].accept, "application/json");
  // The feed is asked for JSON with a body capped at kMaxFeedBytes.
  EXPECT_EQ(requests[0].max_body, kMaxFeedBytes);
}

TEST_F(UpdateCheck, FeedAnswersGiveTheirOutcomes) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> failure;
    std::string outcome;
  } cases[] = {
      {204, "", {}, "current"},
      {200, R"({"version":"0.4.0","url":"https://d/","signature":"s"})", {}, "current"},
      {200, R"({"version":"0.3.9","url":"https://d/","signature":"s"})", {}, "current"},
      {200, R"({"version":"0.4.0-rc.1","url":"https://d/","signature":"s"})", {}, "current"},
      {200, "<html>", {}, "error: network: the updater response is not valid JSON"},
      {500, "", {}, "error: network: Could not fetch a valid release JSON from the remote"},
      {404, "", {}, "error: network: Could not fetch a valid release JSON from the remote"},
      {0, "", "Could not resolve host: updates.example",
       "error: network: Could not resolve host: updates.example"},
      {200,
       R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://d/","signature":"s"}}})",
       {},
       "error: network: none of the fallback platforms "},
  };
  for (const auto& c : cases) {
    feed_answers(c.status, c.body);
    // feed_answers left exactly one entry, because the map is cleared at the end of each round, so
    // begin() is that entry.
    if (c.failure) feed.answers.begin()->second.failure = c.failure;
    std::string outcome = text_of(check_now(false));
    // Only a prefix is compared, so error texts may go on with details.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.body;
    EXPECT_FALSE(busy()) << c.body;
    feed.answers.clear();
  }
  // None of these outcomes shows a dialog in a non-interactive check.
  EXPECT_EQ(app.dialogs_.message_count(), 0u) << "the start-up check shows nothing of these";
}

TEST_F(UpdateCheck, TheCommandsCheckSaysWhenThereIsNoUpdate) {
  feed_answers(204, "");
  EXPECT_EQ(text_of(check_now(true)), "current");
  ASSERT_EQ(app.dialogs_.message_count(), 1u);
  MessageRequest shown = app.dialogs_.message(0);
  EXPECT_EQ(shown.title, "No update");
  EXPECT_EQ(shown.text, "Tessaly 0.4.0 is the newest version.");
  EXPECT_FALSE(shown.choice);
  // The notice offers no choice, and answering it is accepted.
  EXPECT_TRUE(app.dialogs_.answer_message(true));  // OK changes nothing
}

TEST_F(UpdateCheck, AnAddressThatIsNoUrlFailsAndLeavesNoCheckRunning) {
  // An address without a host fails before any request, and the flag must still be released for
  // the next check.
  use_feed("https://");
  EXPECT_EQ(text_of(check_now(true)), "error: bad feed address");
  EXPECT_FALSE(busy());
  use_feed(kFeed);
  feed_answers(204, "");
  EXPECT_EQ(text_of(check_now(false)), "current");
}

TEST_F(UpdateCheck, WithoutItsOwnPathTheCheckFailsBeforeUsingTheNetwork) {
  offer("0.5.0", "#!/bin/sh\n");
  // Without its own program path the check must fail; any dialog that shows up is declined so that
  // the loop ends.
  app.program.reset();
  for (bool interactive : {true, false}) {
    auto check = start_check(interactive);
    // A check that went on to ask the person is declined, so that it ends.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (check.wait_for(5ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      app.drain();
      app.dialogs_.answer_message(false);
    }
    ASSERT_EQ(check.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(check.get()), std::string("error: ") + kNoProgramPath);
    EXPECT_FALSE(busy());
  }
  // The path is checked before the feed is asked.
  EXPECT_TRUE(feed.taken().empty()) << "the feed was asked";
  EXPECT_EQ(app.dialogs_.message_count(), 0u);
}

TEST_F(UpdateCheck, OffersANewerReleaseAndRespectsNotNow) {
  offer("0.5.0", "#!/bin/sh\n");
  auto check = start_check(false);
  ASSERT_TRUE(wait_for_messages(1));
  MessageRequest shown = app.dialogs_.message(0);
  EXPECT_EQ(shown.title, "Update available");
  EXPECT_EQ(shown.text,
            "Tessaly 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Tessaly closes and "
            "opens again; save your work first.");
  ASSERT_TRUE(shown.choice);
  EXPECT_EQ(shown.choice->accept, "Install now");
  EXPECT_EQ(shown.choice->cancel, "Not now");
  // The flag stays set while the question is open.
  EXPECT_TRUE(busy()) << "busy while the person decides";

  // Meanwhile another check finds one running.
  EXPECT_EQ(text_of(check_now(true)), "busy");

  // Declining ends the check with "declined", and no download is made.
  EXPECT_TRUE(app.dialogs_.answer_message(false));
  EXPECT_EQ(text_of(finish(check)), "declined");
  EXPECT_FALSE(busy());
  EXPECT_EQ(feed.taken().size(), 1u) << "nothing is downloaded without consent";
  EXPECT_TRUE(app.installers.empty());
}

TEST_F(UpdateCheck, ADialogThatCannotBeShownIsNoConsent) {
  offer("0.5.0", "#!/bin/sh\n");
  auto check = start_check(true);
  ASSERT_TRUE(wait_for_messages(1));
  {
    // The dialog goes away without calling back.
    std::lock_guard lock(app.dialogs_.mutex);
    // Removing the open message under the dialogs' lock makes it vanish without an answer; the
    // check must take that as a refusal.
    app.dialogs_.open_messages.clear();
  }
  EXPECT_EQ(text_of(finish(check)), "declined");
  EXPECT_FALSE(busy());
}

TEST_F(UpdateCheck, InstallNowStartsTheVerifiedInstaller) {
  const std::string installer = "#!/bin/sh\necho new version\n";
  offer("0.5.0", installer);
  auto check = start_check(true);
  ASSERT_TRUE(wait_for_messages(1));
  EXPECT_TRUE(app.dialogs_.answer_message(true));
  // A started installer leaves no outcome, and the flag stays set.
  EXPECT_EQ(text_of(finish(check)), "(no outcome)");
  ASSERT_EQ(app.installers.size(), 1u);
  EXPECT_EQ(std::string(app.installers[0].begin(), app.installers[0].end()), installer);
  // The installer is started for the program's own path.
  EXPECT_EQ(app.installer_programs, std::vector<std::filesystem::path>{*app.program});
  auto requests = feed.taken();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].url, "https://downloads.example/app");
  EXPECT_EQ(requests[1].accept, "application/octet-stream");
  EXPECT_TRUE(busy()) << "the program has ended; nothing clears the flag";
}

TEST_F(UpdateCheck, FailedInstallsSayInstallAndStartNothing) {
  struct Case {
    const char* what;
    std::function<void(UpdateCheck&)> arrange;
    std::string outcome;
  } cases[] = {
      {"another key", [](UpdateCheck& t) { t.offer("0.5.0", "#!/bin/sh\n", "b"); },
       "error: install: the update was signed with the key "},
      {"a changed download",
       [](UpdateCheck& t) {
         t.offer("0.5.0", "#!/bin/sh\n");
         // The download no longer matches the signature made over the original bytes.
         t.feed.answers["https://downloads.example/app"].body = "#!/bin/sh\nrm -rf ~\n";
       },
       "error: install: the update's signature does not match its content"},
      {"a signature for another version",
       [](UpdateCheck& t) {
         t.offer("0.5.0", "#!/bin/sh\n");
         // The signature is valid for these bytes but names 0.6.0 while the feed offers 0.5.0.
         auto signature = MinisignKeys::shared().sign("a", "#!/bin/sh\n", "version:0.6.0");
         t.feed_answers(
             200, R"({"version":"0.5.0","url":"https://downloads.example/app","signature":")" +
                      base64(signature) + R"("})");
       },
       "error: install: the signature is for version 0.6.0, not for version 0.5.0"},
      {"a missing download",
       [](UpdateCheck& t) {
         t.offer("0.5.0", "#!/bin/sh\n");
         // Without an answer, the download gets FakeFeed's 404.
         t.feed.answers.erase("https://downloads.example/app");
       },
       "error: install: Download request failed with status: 404 Not Found"},
      {"a download that broke off",
       [](UpdateCheck& t) {
         t.offer("0.5.0", "#!/bin/sh\n");
         t.feed.answers["https://downloads.example/app"].failure = "Connection reset";
       },
       "error: install: Connection reset"},
      {"an installer that cannot start",
       [](UpdateCheck& t) {
         t.offer("0.5.0", "#!/bin/sh\n");
         t.app.installer_error = "cannot start the installer: Permission denied";
       },
       "error: install: cannot start the installer: Permission denied"},
  };
  for (const auto& c : cases) {
    feed.answers.clear();
    app.installer_error.reset();
    c.arrange(*this);
    // Messages pile up across cases, so each case waits for one more than were shown before it.
    const std::size_t shown = app.dialogs_.message_count();
    auto check = start_check(true);
    ASSERT_TRUE(wait_for_messages(shown + 1)) << c.what;
    EXPECT_TRUE(app.dialogs_.answer_message(true));
    std::string outcome = text_of(finish(check));
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.what << ": " << outcome;
    EXPECT_FALSE(busy()) << c.what;
  }
  EXPECT_TRUE(app.installers.empty());
}

TEST_F(UpdateCheck, TheStartUpCheckWaitsThenOffersTheUpdate) {
  offer("0.5.0", "#!/bin/sh\n");
  // The start-up task waits 200 ms before checking.
  spawn_startup_update_task(app, feed.get(), 200ms);
  // The flag is not taken during the wait, so a check started meanwhile would run normally.
  EXPECT_FALSE(busy()) << "a page's check runs normally during the wait";
  ASSERT_TRUE(wait_for_messages(1));
  EXPECT_EQ(app.dialogs_.message(0).title, "Update available");
  EXPECT_TRUE(app.dialogs_.answer_message(false));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(busy());
}

}  // namespace
}  // namespace ov::updates
