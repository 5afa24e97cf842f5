// The sign-in token in the system's credential store: service the application identifier,
// user the website's host name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "account/account.h"
#include "platform/credential_store.h"

namespace ov {

// The entry; null when no credential store answers; an error with the store's text when it is
// there but failed ("did not answer in time").
Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const Account& account);

// A stored secret counts as a token only when it begins with the website's user-token prefix.
bool has_token_form(const std::string& secret, const std::string& prefix);

// The stored token, or nothing (no store, no entry, any error, a secret of another form).
std::optional<std::string> read_stored_token(const Account& account);

// Deletes the stored credential: true when one was deleted, false when there was none (or no
// store); an error with the store's text when it is still stored.
Result<bool> forget_stored_token(const Account& account);

}  // namespace ov
