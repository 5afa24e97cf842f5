/*
 * Builds the account status JSON the pages get and keeps the shared status and sign-in attempt
 * counter consistent across threads. Every publish takes the status lock and goes through
 * store_and_push, which stores the status and posts a script to the main thread in the same locked
 * step, so pushes keep store order. The attempt variants take attempt_mutex first and the status
 * lock inside it, so a newer attempt cannot begin between the attempt check and the store.
 * settle_unknown_status resolves an `unknown` status, telling the pages only if they were told
 * `unknown`; device_label builds the sign-in label from the display name and a filtered host name.
 */
#include "account/account.h"

#include <utility>

#include "platform/text.h"

namespace ov {
namespace {

std::string json_text(const nlohmann::json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so building the
  // status text cannot fail on bad bytes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? json_text(*value) : "null";
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

std::string Account::host() const {
  constexpr std::string_view kScheme = "https://";
  return site.starts_with(kScheme) ? site.substr(kScheme.size()) : site;
}

AccountStatus initial_account_status(bool enabled) {
  AccountStatus status;
  status.state = enabled ? "unknown" : "off";
  return status;
}

std::string account_status_json(const AccountStatus& status) {
  std::string out = "{\"state\":" + json_text(status.state) + ",\"user\":";
  if (status.user) {
    // Keys in ascending byte order, like every object built as a dynamic value.
    out += "{\"email\":" + json_text(status.user->email) +
           ",\"name\":" + json_text(status.user->name) + "}";
  } else {
    out += "null";
  }
  out += ",\"code\":" + optional_text(status.code);
  out += ",\"verificationUri\":" + optional_text(status.verification_uri);
  // expiresAt is a bare number, not a JSON string.
  out += ",\"expiresAt\":" + (status.expires_at ? std::to_string(*status.expires_at) : "null");
  out += ",\"reason\":" + optional_text(status.reason);
  out += ",\"message\":" + optional_text(status.message) + "}";
  return out;
}

AccountStatus account_status_snapshot(const Account& account) {
  std::lock_guard lock(account.status_mutex);
  return account.status;
}

void store_account_status(Account& account, AccountStatus status) {
  std::lock_guard lock(account.status_mutex);
  account.status = std::move(status);
}

AccountStatus signed_out_status(std::string reason, std::string message) {
  AccountStatus status;
  status.state = "signed_out";
  status.reason = std::move(reason);
  status.message = std::move(message);
  return status;
}

namespace {

// Called with the status lock held. Only the hand-over to the main thread happens under the
// lock, so pushes keep the order of the stores; the windows are reached later, lock-free.
void store_and_push(App& app, Account& account, AccountStatus status) {
  // The script checks the page's hook exists before calling it, so a page without it ignores the
  // push.
  std::string script =
      "window.__ovDesktopAccount&&window.__ovDesktopAccount(" + account_status_json(status) + ")";
  // Recorded for settle_unknown_status, which pushes its result only when this flag says the pages
  // last saw `unknown`.
  account.unknown_pushed = status.state == "unknown";
  account.status = std::move(status);
  // The task keeps a reference to `app`, so the App must outlive every posted push.
  app.post([&app, script = std::move(script)] {
    for (const WindowPtr& window : app.windows()) window->eval(script);
  });
}

}  // namespace

void publish_account_status(App& app, Account& account, AccountStatus status) {
  std::lock_guard lock(account.status_mutex);
  store_and_push(app, account, std::move(status));
}

void publish_signed_out(App& app, Account& account, std::string reason, std::string message) {
  publish_account_status(app, account, signed_out_status(std::move(reason), std::move(message)));
}

bool publish_account_status_if(App& app, Account& account, AccountStatus status,
                               const std::function<bool(const AccountStatus&)>& replaceable) {
  std::lock_guard lock(account.status_mutex);
  // The check and the store share one hold of the status lock, so no other store can slip in
  // between.
  if (!replaceable(account.status)) return false;
  store_and_push(app, account, std::move(status));
  return true;
}

AccountStatus settle_unknown_status(App& app, Account& account, AccountStatus settled) {
  std::lock_guard lock(account.status_mutex);
  // Something replaced `unknown` meanwhile: that status stands and `settled` is dropped.
  if (account.status.state != "unknown") return account.status;
  if (account.unknown_pushed) {
    // Copied rather than moved, because `settled` is also returned.
    store_and_push(app, account, settled);
  } else {
    account.status = settled;
  }
  return settled;
}

bool publish_for_attempt(App& app, Account& account, std::uint64_t attempt, AccountStatus status) {
  return publish_for_attempt_if(app, account, attempt, std::move(status),
                                [](const AccountStatus&) { return true; });
}

bool publish_for_attempt_if(App& app, Account& account, std::uint64_t attempt, AccountStatus status,
                            const std::function<bool(const AccountStatus&)>& replaceable) {
  // attempt_mutex is held across the status lock taken inside, the order the header requires.
  std::lock_guard lock(account.attempt_mutex);
  if (account.attempt != attempt) return false;
  return publish_account_status_if(app, account, std::move(status), replaceable);
}

bool publish_signed_out_for_attempt(App& app, Account& account, std::uint64_t attempt,
                                    std::string reason, std::string message) {
  return publish_for_attempt(app, account, attempt,
                             signed_out_status(std::move(reason), std::move(message)));
}

std::uint64_t next_sign_in_attempt(Account& account) {
  std::lock_guard lock(account.attempt_mutex);
  // The first attempt is 1; every earlier attempt number fails is_current_attempt after this.
  return ++account.attempt;
}

bool is_current_attempt(const Account& account, std::uint64_t attempt) {
  std::lock_guard lock(account.attempt_mutex);
  return account.attempt == attempt;
}

std::string device_label(const std::string& display_name, const http::Environment& environment,
                         const std::function<std::optional<std::string>()>& read_hostname_file) {
  std::optional<std::string> host_text;
  // COMPUTERNAME wins over HOSTNAME; a value that is not valid UTF-8 is skipped and the next
  // source is tried.
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto value = environment(variable); value && is_valid_utf8(*value)) {
      host_text = std::move(value);
      break;
    }
  }
  if (!host_text) {
    if (auto file = read_hostname_file(); file && is_valid_utf8(*file)) host_text = std::move(file);
  }
  std::string host;
  if (host_text) {
    for (char c : *host_text) {
      // The limit counts kept characters: "my host!" keeps "myhost", and scanning stops once 40
      // are kept.
      if (host.size() == 40) break;
      if (is_host_char(c)) host.push_back(c);
    }
  }
  // A host with nothing kept gives just the display name; "Editor" with host "lap-1" gives "Editor
  // (lap-1)".
  return host.empty() ? display_name : display_name + " (" + host + ")";
}

}  // namespace ov
