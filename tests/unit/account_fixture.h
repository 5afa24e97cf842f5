// The account state on an in-memory platform: a fake website, credential store and clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/account.h"
#include "fake/dispatch.h"
#include "fake/fake_app.h"
#include "fake/fake_credentials.h"
#include "fake/fake_http.h"
#include "protocol/shell_config.h"

namespace ov::testing {

// kHost is the host part of kSite; stored tokens are keyed by kService and kHost.
inline constexpr const char* kSite = "https://site.test";
inline constexpr const char* kHost = "site.test";
inline constexpr const char* kService = "com.orvane.test";
// A fixed wall-clock time in Unix seconds, returned by the fake clock's unix_now.
inline constexpr std::uint64_t kNow = 1'700'000'000;

// A status as pages get it: the given fields, every other one null.
inline nlohmann::json status_json(nlohmann::json fields) {
  // status_json({{"state", "x"}}) gives all seven keys, with state "x" and the rest null; a field
  // not in this list is added as well.
  nlohmann::json status = {{"state", nullptr},     {"user", nullptr},
                           {"code", nullptr},      {"verificationUri", nullptr},
                           {"expiresAt", nullptr}, {"reason", nullptr},
                           {"message", nullptr}};
  for (auto& [key, value] : fields.items()) status[key] = value;
  return status;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override { start(true); }

  void TearDown() override {
    // Poll threads hold the application; they must be gone before it is.
    EXPECT_TRUE(polls_ended()) << "a sign-in poll is still running";
  }

  void start(bool enabled) {
    account = std::make_shared<Account>();
    account->site = kSite;
    account->service = kService;
    account->client_name = "Tessaly (desk-1)";
    account->enabled = enabled;
    account->token_prefix = "ovu_";
    account->status = initial_account_status(enabled);
    account->credentials = store;
    account->http_agent = site.agent();
    // The monotonic clock moves only when the account sleeps. Each sleep records its seconds in
    // sleeps and advances monotonic by that much, so waits in polls end at once.
    account->clock.monotonic_now = [this] {
      std::lock_guard lock(clock_mutex);
      return monotonic;
    };
    account->clock.sleep = [this](std::chrono::seconds time) {
      std::lock_guard lock(clock_mutex);
      sleeps.push_back(time.count());
      monotonic += time;
    };
    account->clock.unix_now = [] { return kNow; };
    // The account and the shell flags are put into the application's state before the main window
    // is built.
    app.state().manage(account);
    app.state().manage(std::make_shared<ShellFlags>(ShellFlags{"/* flags */"}));
    main = add_window("main");
  }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    EXPECT_TRUE(app.build_window(std::move(window_spec)).ok());
    return app.fake(label);
  }

  // Dispatches the named command from the main window with empty JSON arguments and waits for its
  // answer.
  CallAnswer call(const std::string& name) {
    return dispatch_and_wait(app,
                             json_call(name, "{}", main, std::make_shared<RecordingResponder>()));
  }

  // The status a command answered with, as JSON.
  nlohmann::json status_of(const CallAnswer& answer) {
    EXPECT_TRUE(answer.json) << (answer.error ? *answer.error : "no answer");
    // An answer without JSON fails the expectation and yields a null JSON value.
    return answer.json ? nlohmann::json::parse(*answer.json) : nlohmann::json();
  }

  bool polls_ended(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(account->polls_mutex);
    // Waits on the account's condition variable and is true once running_polls reaches 0 within
    // the timeout.
    return account->polls_changed.wait_for(lock, timeout,
                                           [&] { return account->running_polls == 0; });
  }

  // Every status pushed to a window so far, in order.
  std::vector<nlohmann::json> pushes(const std::shared_ptr<FakeWindow>& window) {
    // Posted work is drained first, so pushes still queued reach the window's evaluated scripts.
    app.drain();
    const std::string prefix = "window.__ovDesktopAccount&&window.__ovDesktopAccount(";
    std::vector<nlohmann::json> out;
    for (const auto& script : window->evaluated) {
      // Only scripts made of the prefix, JSON and a closing ")" count; the JSON between them is
      // parsed.
      if (!script.starts_with(prefix) || !script.ends_with(")")) continue;
      out.push_back(
          nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
    }
    return out;
  }

  void store_token(const std::string& token) { store->put(kService, kHost, token); }
  std::optional<std::string> stored_token() { return store->stored(kService, kHost); }

  FakeApp app;
  FakeSite site{kSite};
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<Account> account;
  std::shared_ptr<FakeWindow> main;

  std::mutex clock_mutex;
  // The fake monotonic clock starts 1000 hours past its epoch and is shared with the account's
  // clock callbacks under clock_mutex.
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  std::vector<long long> sleeps;
};

}  // namespace ov::testing
