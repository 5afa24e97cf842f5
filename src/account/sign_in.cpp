// The account commands and the sign-in poll.
#include "account/sign_in.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "account/account.h"
#include "account/commands.h"
#include "account/site_client.h"
#include "account/token_store.h"
#include "platform/fatal.h"

namespace ov {
namespace {

constexpr std::uint64_t kDefaultLifetime = 600;
constexpr std::uint64_t kDefaultInterval = 5;
// Longer lifetimes are cut to this, so deadlines and expiry times stay representable.
constexpr std::uint64_t kLongestLifetime = 10ull * 365 * 24 * 3600;

constexpr const char* kNoCode = "The website did not give a code. Try again in a minute.";
constexpr const char* kExpired = "The code ran out before it was approved. Ask for a new one.";
constexpr const char* kDenied = "The sign-in was turned down on the website.";
constexpr const char* kNoToken = "The website's answer had no token.";
constexpr const char* kPollFailed = "The sign-in did not work. Try again.";

CommandResult status_reply(const AccountStatus& status) {
  return Reply::json_text(account_status_json(status));
}

CommandResult sign_in_off() { return fail("off: this build has no sign-in"); }

AccountStatus plain_status(std::string state) {
  AccountStatus status;
  status.state = std::move(state);
  return status;
}

// Marks a poll as running for as long as it lives.
class RunningPoll {
 public:
  explicit RunningPoll(Account& account) : account_(account) {
    std::lock_guard lock(account_.polls_mutex);
    ++account_.running_polls;
  }
  ~RunningPoll() {
    {
      std::lock_guard lock(account_.polls_mutex);
      --account_.running_polls;
    }
    account_.polls_changed.notify_all();
  }

 private:
  Account& account_;
};

void store_token_or_report(App& app, Account& account, const std::string& token) {
  std::optional<std::string> detail;
  if (auto entry = open_credential_entry(account)) {
    if (auto stored = entry->set_secret(token); !stored) {
      detail = "credential store: " + stored.error();
    }
  } else {
    detail = "no credential store";
  }
  if (detail) {
    // A token nobody keeps must not stay valid on the website.
    (void)sign_out_on_site(account, token);
    publish_signed_out(app, account, "error",
                       "This computer's credential store refused the sign-in (" + *detail + ").");
    return;
  }
  AccountStatus status = plain_status("signed_in");
  if (auto user = fetch_account_user(account, token)) status.user = std::move(*user);
  publish_account_status(app, account, std::move(status));
}

}  // namespace

bool is_on_site(const std::string& site, const std::string& address) {
  if (!address.starts_with(site)) return false;
  if (address.size() == site.size()) return true;
  char next = address[site.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string device_page_url(const std::string& site, const std::string& code) {
  std::string kept;
  for (char c : code) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      kept.push_back(c);
    }
  }
  return site + "/device?code=" + kept;
}

void poll_device_token(App& app, std::string device_code, std::uint64_t attempt,
                       std::uint64_t interval, std::uint64_t lifetime) {
  Account& account = app.state().get<Account>();
  const auto deadline =
      account.clock.monotonic_now() + std::chrono::seconds(std::min(lifetime, kLongestLifetime));
  auto client = account.http_agent();
  const nlohmann::json body = {{"device_code", device_code}};
  for (;;) {
    interval = std::min(interval, kLongestLifetime);
    account.clock.sleep(std::chrono::seconds(interval));
    if (!is_current_attempt(account, attempt)) return;
    if (account.clock.monotonic_now() > deadline) {
      publish_signed_out(app, account, "expired", kExpired);
      return;
    }
    auto answer = post_json(*client, account.site + "/api/v1/device/token", body);
    if (!answer) continue;  // an unreachable website is tried again until the deadline
    JsonValue json = answer_json(*answer);
    if (!is_current_attempt(account, attempt)) return;
    if (answer->status() == 200) {
      const JsonValue* data = json_member(json, "data");
      auto token = data ? json_text_member(*data, "access_token") : std::nullopt;
      if (!token) {
        publish_signed_out(app, account, "error", kNoToken);
        return;
      }
      store_token_or_report(app, account, *token);
      return;
    }
    auto code = json_text_member(json, "code");
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      auto asked = json_non_negative_integer_member(json, "interval");
      interval = asked ? std::max(interval + 1, *asked) : interval + 5;
      continue;
    }
    if (code == "access_denied") {
      publish_signed_out(app, account, "denied", kDenied);
      return;
    }
    if (code == "expired_token") {
      publish_signed_out(app, account, "expired", kExpired);
      return;
    }
    if (answer->status() == 429) {
      interval += 5;
      continue;
    }
    publish_signed_out(app, account, "error",
                       json_text_member(json, "message").value_or(kPollFailed));
    return;
  }
}

CommandResult cmd_ov_account_status(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  AccountStatus status = account_status_snapshot(account);
  if (status.state == "unknown") {
    status = plain_status(read_stored_token(account) ? "signed_in" : "signed_out");
    // Settled only when nothing else changed the status meanwhile.
    std::lock_guard lock(account.status_mutex);
    if (account.status.state == "unknown") {
      account.status = status;
    } else {
      status = account.status;
    }
  }
  if (status.state == "signed_in" && !status.user) {
    if (auto token = read_stored_token(account)) {
      if (auto user = fetch_account_user(account, *token)) {
        status.user = std::move(*user);
        // Pushed only when the status is still the one the user was asked for: a sign-out
        // meanwhile must not be undone.
        bool still_current;
        {
          std::lock_guard lock(account.status_mutex);
          still_current = account.status.state == "signed_in" && !account.status.user;
        }
        if (still_current) publish_account_status(app, account, status);
      }
    }
  }
  return status_reply(status);
}

CommandResult cmd_ov_account_sign_in(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return sign_in_off();
  const std::uint64_t attempt = next_sign_in_attempt(account);

  auto client = account.http_agent();
  const nlohmann::json body = {{"client_name", account.client_name}, {"platform", "linux"}};
  auto answer = post_json(*client, account.site + "/api/v1/device/code", body);
  if (!answer) return fail("network: " + answer.error());

  JsonValue json = answer_json(*answer);
  const JsonValue* data = json_member(json, "data");
  auto device_code = data ? json_text_member(*data, "device_code") : std::nullopt;
  if (answer->status() != 200 || !device_code) {
    std::string sentence = json_text_member(json, "message").value_or(kNoCode);
    publish_signed_out(app, account, answer->status() == 429 ? "throttled" : "error", sentence);
    return fail(sentence);
  }

  std::uint64_t lifetime =
      json_non_negative_integer_member(*data, "expires_in").value_or(kDefaultLifetime);
  lifetime = std::min(lifetime, kLongestLifetime);
  std::uint64_t interval = kDefaultInterval;
  if (auto given = json_non_negative_integer_member(*data, "interval")) {
    interval = std::max<std::uint64_t>(*given, 1);
  }

  AccountStatus status = plain_status("waiting");
  status.code = json_text_member(*data, "user_code");
  status.verification_uri = json_text_member(*data, "verification_uri");
  status.expires_at = account.clock.unix_now() + lifetime;
  publish_account_status(app, account, status);

  if (auto complete = json_text_member(*data, "verification_uri_complete");
      complete && is_on_site(account.site, *complete)) {
    (void)app.open_url(*complete);
  }

  // Counted from before the thread starts, so a waiter never misses it.
  auto running = std::make_unique<RunningPoll>(account);
  try {
    std::thread([&app, code = std::move(*device_code), attempt, interval, lifetime,
                 running = std::move(running)]() mutable {
      poll_device_token(app, std::move(code), attempt, interval, lifetime);
    }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("unable to start the sign-in poll: ") + e.what());
  }
  return status_reply(status);
}

CommandResult cmd_ov_account_cancel(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return status_reply(account_status_snapshot(account));
  next_sign_in_attempt(account);
  AccountStatus status = plain_status(read_stored_token(account) ? "signed_in" : "signed_out");
  publish_account_status(app, account, status);
  return status_reply(status);
}

CommandResult cmd_ov_account_sign_out(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return status_reply(account_status_snapshot(account));
  next_sign_in_attempt(account);
  auto token = read_stored_token(account);
  const bool reached = token && sign_out_on_site(account, *token);
  forget_stored_token(account);
  AccountStatus status = plain_status("signed_out");
  if (token && !reached) {
    status.message =
        "Signed out on this computer. The website could not be reached: the sign-in is also "
        "listed on " +
        account.host() + "/account/security, where you can remove it.";
  }
  publish_account_status(app, account, status);
  return status_reply(status);
}

CommandResult cmd_ov_account_open_device(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return sign_in_off();
  AccountStatus status = account_status_snapshot(account);
  if (status.state != "waiting" || !status.code) return fail("no code is waiting");
  if (auto opened = app.open_url(device_page_url(account.site, *status.code)); !opened) {
    return fail(opened.error());
  }
  return reply_null();
}

}  // namespace ov
