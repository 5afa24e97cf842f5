// Sign-in state shared by the account and cloud commands, and the account status that every
// page sees (never the token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/credential_store.h"
#include "platform/http/http.h"
#include "platform/state_registry.h"

namespace ov {

// Who is signed in: copies of the website's `email` and `name` (any JSON value, null when the
// website gave none).
struct AccountUser {
  nlohmann::json email;
  nlohmann::json name;
};

struct AccountStatus {
  // "unknown", "off", "signed_out", "waiting" or "signed_in".
  std::string state;
  std::optional<AccountUser> user;
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;
  // "throttled", "error", "denied", "expired" or "revoked".
  std::optional<std::string> reason;
  std::optional<std::string> message;
};

// Clocks and sleeps of the sign-in poll; tests replace them.
struct AccountClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds time) {
    std::this_thread::sleep_for(time);
  };
  // Unix time in whole seconds, 0 before 1970.
  std::function<std::uint64_t()> unix_now = [] {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  };
};

struct Account {
  // "https://" and the website's host name.
  std::string site;
  // The application identifier: the credential-store service name.
  std::string service;
  // The device label this computer signs in under.
  std::string client_name;
  bool enabled = true;
  // The four characters every user token of the website begins with.
  std::string token_prefix;

  // The platform pieces: the credential store and the website client maker.
  std::shared_ptr<CredentialStore> credentials;
  std::function<std::unique_ptr<http::Client>()> http_agent;
  AccountClock clock;

  // The website's host name: the site address without "https://".
  std::string host() const;

  mutable std::mutex status_mutex;
  AccountStatus status;
  // Whether the last push told the pages `unknown` (a cancel that could not read the store
  // ended a sign-in under way), so that the status call that settles it tells them too.
  bool unknown_pushed = false;
  // Taken before the status lock when a status is stored for an attempt.
  mutable std::mutex attempt_mutex;
  std::uint64_t attempt = 0;
  // Held across the credential-store calls that change the stored token (storing, removing)
  // or report on it (cancel), together with the status that says so, so that they never
  // interleave. Taken before the other two locks, never while holding them.
  std::mutex token_mutex;

  // Sign-in polls still running (so tests can wait for them to end).
  mutable std::mutex polls_mutex;
  std::condition_variable polls_changed;
  int running_polls = 0;
};

template <>
struct StateName<Account> {
  static constexpr const char* value = "Account";
};

// The first status: `unknown` with sign-in on, `off` without.
AccountStatus initial_account_status(bool enabled);

// The compact JSON form pages get: all seven keys in a fixed order, absent values as null.
std::string account_status_json(const AccountStatus& status);

AccountStatus account_status_snapshot(const Account& account);
// A `signed_out` status with its reason and sentence.
AccountStatus signed_out_status(std::string reason, std::string message);
// Replaces the status without telling the pages.
void store_account_status(Account& account, AccountStatus status);
// Replaces an `unknown` status with what the store said, unless something else replaced it
// meanwhile; gives the status standing afterwards. Pushed only when the pages were told
// `unknown`; otherwise stored without telling them.
AccountStatus settle_unknown_status(App& app, Account& account, AccountStatus settled);
// Replaces the status and pushes it to every window (from any thread). Pushes reach the
// windows in the order the statuses were stored.
void publish_account_status(App& app, Account& account, AccountStatus status);
void publish_signed_out(App& app, Account& account, std::string reason, std::string message);
// Replaces and pushes the status only when `replaceable` says so of the status standing now,
// in one step under the status lock; whether it did.
bool publish_account_status_if(App& app, Account& account, AccountStatus status,
                               const std::function<bool(const AccountStatus&)>& replaceable);

// Starts a new sign-in attempt; every earlier one is stale from now on.
std::uint64_t next_sign_in_attempt(Account& account);
bool is_current_attempt(const Account& account, std::uint64_t attempt);
// Replaces and pushes the status of a sign-in attempt only while it is the current one: no
// newer attempt can start between the check and the replacement. Whether it did.
bool publish_for_attempt(App& app, Account& account, std::uint64_t attempt, AccountStatus status);
// The same, and only when `replaceable` also says so of the status standing now.
bool publish_for_attempt_if(App& app, Account& account, std::uint64_t attempt, AccountStatus status,
                            const std::function<bool(const AccountStatus&)>& replaceable);
bool publish_signed_out_for_attempt(App& app, Account& account, std::uint64_t attempt,
                                    std::string reason, std::string message);

// The device label: the display name, and the host in parentheses when there is one. The
// host text is COMPUTERNAME, else HOSTNAME, else the hostname file; only ASCII letters,
// digits, '-' and '.' are kept, at most 40 of them.
std::string device_label(const std::string& display_name, const http::Environment& environment,
                         const std::function<std::optional<std::string>()>& read_hostname_file);

}  // namespace ov
