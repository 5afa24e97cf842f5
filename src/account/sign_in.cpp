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

// A push for an attempt only while its sign-in is still under way (`waiting`), for the
// endings that leave the status to the store: the code nobody polls any more does not stay
// on the pages, and a status another action set meanwhile is not replaced.
bool end_sign_in_under_way(App& app, Account& account, std::uint64_t attempt, std::string state) {
  return publish_for_attempt_if(app, account, attempt, plain_status(std::move(state)),
                                [](const AccountStatus& now) { return now.state == "waiting"; });
}

// Stores an approved token at once, under the token lock and only while its attempt is
// current, so that a program closed while the website is asked who signed in keeps the
// sign-in. A token that is not stored (the attempt lost, or the store refused) is ended on the
// website, and a refusal is reported. Whether the token was stored.
bool store_approved_token(App& app, Account& account, std::uint64_t attempt,
                          const std::string& token) {
  bool stale = false;
  std::optional<std::string> detail;
  {
    std::lock_guard lock(account.token_mutex);
    if (!is_current_attempt(account, attempt)) {
      stale = true;
    } else if (auto entry = open_credential_entry(account); !entry) {
      detail = "credential store: " + entry.error();
    } else if (!*entry) {
      detail = "no credential store";
    } else if (auto stored = (*entry)->set_secret(token); !stored) {
      detail = "credential store: " + stored.error();
    }
  }
  if (!stale && !detail) return true;
  (void)sign_out_on_site(account, token);
  if (detail) {
    (void)publish_signed_out_for_attempt(app, account, attempt, "error",
                                         kStoreRefused + *detail + ").");
  }
  return false;
}

// Says who signed in once the website has told, checked under the token lock: `signed_in`
// only while the attempt is current and the store still holds this very token. A token whose
// attempt lost meanwhile stays when a cancel reported it as this computer's sign-in; any other
// newer action leaves it to nobody, so it is removed again and ended on the website (one the
// store will not remove stays valid: later reads report it as this computer's sign-in). A
// token the store no longer holds is never reported, and ended on the website when another
// token took its place.
void report_stored_token(App& app, Account& account, std::uint64_t attempt,
                         const std::string& token, std::optional<AccountUser> user) {
  bool end_on_site = false;
  {
    std::lock_guard lock(account.token_mutex);
    // The secret as stored: a token of another form than the website's user tokens is still
    // reported once (later reads take it for none).
    auto stored = read_stored_secret(account);
    if (!stored) {
      // Whether the token is still there is not known: nothing is removed or ended, and the
      // status call after this settles the sign-in from the store.
      (void)end_sign_in_under_way(app, account, attempt, "unknown");
      return;
    }
    if (*stored == token) {
      AccountStatus status = plain_status("signed_in");
      status.user = std::move(user);
      if (publish_for_attempt(app, account, attempt, std::move(status))) return;
      if (account_status_snapshot(account).state == "signed_in") return;
      end_on_site = forget_stored_token(account).ok();
    } else {
      // Removed meanwhile (a revoking cloud answer), or replaced.
      const bool other_token = *stored && has_token_form(**stored, account.token_prefix);
      (void)end_sign_in_under_way(app, account, attempt, other_token ? "signed_in" : "signed_out");
      end_on_site = stored->has_value();
    }
  }
  if (end_on_site) (void)sign_out_on_site(account, token);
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
      if (!store_approved_token(app, account, attempt, *token)) return;
      std::optional<AccountUser> user;
      if (auto named = fetch_account_user(account, *token)) user = std::move(*named);
      report_stored_token(app, account, attempt, *token, std::move(user));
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

namespace {

CommandResult sign_out_incomplete(const std::string& detail) {
  return fail(
      "The sign-out did not complete: the sign-in could not be removed from this computer's "
      "credential store (" +
      detail + ").");
}

// The stored token, read for a sign-out: nothing when none is stored (a secret of another form
// is removed at once); the reason when the store could not say, or kept such a secret.
Result<std::optional<std::string>> token_to_sign_out(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry) return fail("credential store: " + entry.error());
  if (!*entry) return std::optional<std::string>();
  auto read = entry_token(**entry, account.token_prefix);
  if (!read) return fail("credential store: " + read.error());
  if (!*read) {
    if (auto removed = (*entry)->remove(); !removed) {
      return fail("credential store: " + removed.error());
    }
  }
  return read;
}

// What became of the token a sign-out read, once the website was told.
struct SignedOutToken {
  // Removed; otherwise the store holds another token or none, and that stays.
  bool removed = false;
  // Why it may still be stored, and whether it is known to be (the store kept it) or the
  // store could not say.
  std::optional<std::string> kept;
  bool known_stored = false;
};

// Removes the token a sign-out read, only while the store still holds that very one: a
// newer sign-in's token stays.
SignedOutToken remove_if_still_stored(const Account& account, const std::string& token) {
  auto entry = open_credential_entry(account);
  if (!entry) return {false, "credential store: " + entry.error(), false};
  if (!*entry) return {false, "no credential store", false};
  auto now = entry_token(**entry, account.token_prefix);
  if (!now) return {false, "credential store: " + now.error(), false};
  if (*now != token) return {};
  if (auto removed = (*entry)->remove(); !removed) {
    return {false, "credential store: " + removed.error(), true};
  }
  return {true, std::nullopt, false};
}

}  // namespace

// The website is told before the token is removed, so that a program closed while it is being
// told still holds the sign-in, and the next start finds it. The token lock is held while the
// store is read and again while it is changed and the status says so, never across the call
// to the website.
CommandResult cmd_ov_account_sign_out(CommandCall& call) {
  App& app = call.app();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return status_reply(account_status_snapshot(account));

  std::optional<std::string> token;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(account.token_mutex);
    // A token that cannot be read is not removed either: without it the website could not be
    // told, and its sign-in would stay listed there unmentioned. Nothing has changed then: the
    // sign-in, and any sign-in under way, stay as they are.
    auto read = token_to_sign_out(account);
    if (!read) return sign_out_incomplete(read.error());
    token = std::move(*read);
    attempt = next_sign_in_attempt(account);
    if (!token) {
      AccountStatus status = plain_status("signed_out");
      if (!publish_for_attempt(app, account, attempt, status)) {
        return status_reply(account_status_snapshot(account));
      }
      return status_reply(status);
    }
  }

  const bool reached = sign_out_on_site(account, *token);

  std::lock_guard lock(account.token_mutex);
  const SignedOutToken outcome = remove_if_still_stored(account, *token);
  if (outcome.kept) {
    // A sign-in this sign-out ended gives way to what the store holds, as far as it says.
    (void)end_sign_in_under_way(app, account, attempt,
                                outcome.known_stored ? "signed_in" : "unknown");
    return sign_out_incomplete(*outcome.kept);
  }
  AccountStatus status = plain_status("signed_out");
  if (!reached) {
    status.message =
        "Signed out on this computer. The website could not be reached: the sign-in is also "
        "listed on " +
        account.host() + "/account/security, where you can remove it.";
  }
  // A newer sign-in or sign-out meanwhile has the last word, unless what it said was that
  // this computer is signed in with the token just removed (a cancel reads the store).
  const bool told = publish_for_attempt(app, account, attempt, status) ||
                    (outcome.removed &&
                     publish_account_status_if(app, account, status, [](const AccountStatus& now) {
                       return now.state == "signed_in";
                     }));
  if (!told) return status_reply(account_status_snapshot(account));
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
