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

constexpr const char* kStoreRefused = "This computer's credential store refused the sign-in (";

// Keeps an approved token for its attempt, in one step under the token lock: stored only
// while the attempt is current, and signed in only while it still is once stored. A token
// stored by an attempt that lost meanwhile is removed again; the lock keeps any newer
// attempt from storing its own in between, so nothing else is removed. A token nobody keeps
// is ended on the website; one the store would not remove again stays valid, since it is
// what a later read of the store reports as this computer's sign-in.
void keep_token(App& app, Account& account, std::uint64_t attempt, const std::string& token,
                std::optional<AccountUser> user) {
  bool unkept = false;
  std::optional<std::string> detail;
  {
    std::lock_guard lock(account.token_mutex);
    if (!is_current_attempt(account, attempt)) {
      unkept = true;
    } else if (auto entry = open_credential_entry(account); !entry) {
      detail = "credential store: " + entry.error();
    } else if (!*entry) {
      detail = "no credential store";
    } else if (auto stored = (*entry)->set_secret(token); !stored) {
      detail = "credential store: " + stored.error();
    } else {
      AccountStatus status = plain_status("signed_in");
      status.user = std::move(user);
      if (!publish_for_attempt(app, account, attempt, std::move(status))) {
        unkept = (*entry)->remove().ok();
      }
    }
  }
  if (unkept || detail) (void)sign_out_on_site(account, token);
  if (detail) {
    (void)publish_signed_out_for_attempt(app, account, attempt, "error",
                                         kStoreRefused + *detail + ").");
  }
}

// Pushes the user the website named for `token` only while that token is still the stored
// one and the status still lacks its user, checked under the token lock: a sign-out meanwhile
// is not undone, and a newer sign-in never shows the name of the account signed out before.
bool publish_user_of_token(App& app, Account& account, const std::string& token,
                           AccountStatus status) {
  std::lock_guard lock(account.token_mutex);
  auto stored = read_token_or_error(account);
  if (!stored || *stored != token) return false;
  return publish_account_status_if(app, account, std::move(status), [](const AccountStatus& now) {
    return now.state == "signed_in" && !now.user;
  });
}

}  // namespace

bool is_on_site(const std::string& site, const std::string& address) {
  if (!address.starts_with(site)) return false;
  if (address.size() == site.size()) return true;
  char next = address[site.size()];
  return next == '/' || next == '?' || next == '#';
}

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080..U+009F, the C1 controls, in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_openable_approval_address(const std::string& site, const std::string& address) {
  return is_on_site(site, address) && !has_control_characters(address);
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
      (void)publish_signed_out_for_attempt(app, account, attempt, "expired", kExpired);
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
        (void)publish_signed_out_for_attempt(app, account, attempt, "error", kNoToken);
        return;
      }
      // Asked before the token is kept, so that keeping it and saying who signed in are one
      // step that a cancel or sign-out meanwhile either precedes or follows whole.
      std::optional<AccountUser> user;
      if (auto named = fetch_account_user(account, *token)) user = std::move(*named);
      keep_token(app, account, attempt, *token, std::move(user));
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
      (void)publish_signed_out_for_attempt(app, account, attempt, "denied", kDenied);
      return;
    }
    if (code == "expired_token") {
      (void)publish_signed_out_for_attempt(app, account, attempt, "expired", kExpired);
      return;
    }
    if (answer->status() == 429) {
      interval += 5;
      continue;
    }
    (void)publish_signed_out_for_attempt(app, account, attempt, "error",
                                         json_text_member(json, "message").value_or(kPollFailed));
    return;
  }
}

CommandResult cmd_ov_account_status(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  AccountStatus status = account_status_snapshot(account);
  if (status.state == "unknown") {
    // A store that could not say settles nothing: the status stays unknown, and the next call
    // asks the store again.
    auto token = read_token_or_error(account);
    if (!token) return status_reply(status);
    status = settle_unknown_status(app, account, plain_status(*token ? "signed_in" : "signed_out"));
  }
  if (status.state == "signed_in" && !status.user) {
    if (auto token = read_stored_token(account)) {
      if (auto user = fetch_account_user(account, *token)) {
        status.user = std::move(*user);
        // What changed meanwhile is what this call then answers.
        if (!publish_user_of_token(app, account, *token, status)) {
          status = account_status_snapshot(account);
        }
      }
    }
  }
  return status_reply(status);
}

// Every step of a sign-in acts only while its attempt is current. An attempt overtaken by a
// cancel, a sign-out or a newer sign-in answers with the status standing now, so the page
// shows what the newer action made of it.
CommandResult cmd_ov_account_sign_in(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return sign_in_off();
  const std::uint64_t attempt = next_sign_in_attempt(account);
  auto overtaken = [&account] { return status_reply(account_status_snapshot(account)); };

  auto client = account.http_agent();
  const nlohmann::json body = {{"client_name", account.client_name}, {"platform", "linux"}};
  auto answer = post_json(*client, account.site + "/api/v1/device/code", body);
  if (!answer) {
    // A code an earlier attempt showed is polled no more now: it does not stay on the pages.
    const bool replaced =
        publish_for_attempt_if(app, account, attempt, signed_out_status("error", kNoCode),
                               [](const AccountStatus& now) { return now.state == "waiting"; });
    if (!replaced && !is_current_attempt(account, attempt)) return overtaken();
    return fail("network: " + answer.error());
  }

  JsonValue json = answer_json(*answer);
  const JsonValue* data = json_member(json, "data");
  auto device_code = data ? json_text_member(*data, "device_code") : std::nullopt;
  if (answer->status() != 200 || !device_code) {
    std::string sentence = json_text_member(json, "message").value_or(kNoCode);
    if (!publish_signed_out_for_attempt(
            app, account, attempt, answer->status() == 429 ? "throttled" : "error", sentence)) {
      return overtaken();
    }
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
  if (!publish_for_attempt(app, account, attempt, status)) return overtaken();

  if (auto complete = json_text_member(*data, "verification_uri_complete");
      complete && is_openable_approval_address(account.site, *complete) &&
      is_current_attempt(account, attempt)) {
    (void)app.open_url(*complete);
  }
  if (!is_current_attempt(account, attempt)) return overtaken();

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
  // Under the token lock, so no poll keeps or removes a token between the read and the push.
  std::lock_guard lock(account.token_mutex);
  const std::uint64_t attempt = next_sign_in_attempt(account);
  auto token = read_token_or_error(account);
  if (!token) {
    // The sign-in under way has ended all the same. Whether a sign-in is kept is not known:
    // a signed-in or signed-out status stays as it is, and the code of the ended sign-in
    // gives way to `unknown`, which the next status call settles from the store.
    (void)publish_for_attempt_if(app, account, attempt, plain_status("unknown"),
                                 [](const AccountStatus& now) { return now.state == "waiting"; });
    return fail(
        "The cancel could not tell whether this computer is signed in: the sign-in could not be "
        "read from this computer's credential store (credential store: " +
        token.error() + ").");
  }
  AccountStatus status = plain_status(*token ? "signed_in" : "signed_out");
  if (!publish_for_attempt(app, account, attempt, status)) {
    return status_reply(account_status_snapshot(account));
  }
  return status_reply(status);
}

CommandResult cmd_ov_account_sign_out(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return status_reply(account_status_snapshot(account));

  // The token is read and removed here first, under the token lock: no poll can keep one in
  // between, a cancel meanwhile finds none, and the website is told afterwards, lock-free.
  std::optional<std::string> token;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(account.token_mutex);
    auto entry = open_credential_entry(account);
    std::optional<std::string> kept;
    if (!entry) {
      kept = "credential store: " + entry.error();
    } else if (*entry) {
      // A token that cannot be read is not removed either: without it the website could not
      // be told, and its sign-in would stay listed there unmentioned.
      auto read = entry_token(**entry, account.token_prefix);
      if (!read) {
        kept = "credential store: " + read.error();
      } else {
        token = std::move(*read);
        if (auto removed = (*entry)->remove(); !removed) {
          kept = "credential store: " + removed.error();
        }
      }
    }
    // Nothing has changed: the sign-in, and any sign-in under way, stay as they are.
    if (kept) {
      return fail(
          "The sign-out did not complete: the sign-in could not be removed from this computer's "
          "credential store (" +
          *kept + ").");
    }
    attempt = next_sign_in_attempt(account);
  }

  const bool reached = token && sign_out_on_site(account, *token);
  AccountStatus status = plain_status("signed_out");
  if (token && !reached) {
    status.message =
        "Signed out on this computer. The website could not be reached: the sign-in is also "
        "listed on " +
        account.host() + "/account/security, where you can remove it.";
  }
  if (!publish_for_attempt(app, account, attempt, status)) {
    return status_reply(account_status_snapshot(account));
  }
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
