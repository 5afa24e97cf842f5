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

// The token an opened entry holds: nothing when none is stored or the secret has another form;
// an error with the store's text when the store could not say (a locked keyring, no answer).
Result<std::optional<std::string>> entry_token(CredentialEntry& entry, const std::string& prefix);

// The stored token, nothing when there is none (no store, no entry, a secret of another
// form); an error with the store's text when the store could not say. Whoever settles from it
// whether someone is signed in must tell the error from "no token".
Result<std::optional<std::string>> read_token_or_error(const Account& account);

// The stored secret whatever its form, nothing when none is stored (or no store answers); an
// error with the store's text when the store could not say.
Result<std::optional<std::string>> read_stored_secret(const Account& account);

// The stored token, or nothing (no store, no entry, any error, a secret of another form): for
// the calls that only need a token to use.
std::optional<std::string> read_stored_token(const Account& account);

// Deletes the stored credential: true when one was deleted, false when there was none (or no
// store); an error with the store's text when it is still stored.
Result<bool> forget_stored_token(const Account& account);

}  // namespace ov
