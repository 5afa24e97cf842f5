/*
 * Reads and deletes the sign-in secret in an account's credential store entry, keeping three
 * outcomes apart: a store error, nothing stored, and a value. The account-level functions all
 * start from open_credential_entry, which gives a null entry rather than an error when the account
 * has no credential store. The token readers also filter secrets through has_token_form, and
 * read_stored_token folds every error into nothing.
 */
#include "account/token_store.h"

namespace ov {

Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const Account& account) {
  if (!account.credentials) return std::unique_ptr<CredentialEntry>();
  return account.credentials->open(account.service, account.host());
}

bool has_token_form(const std::string& secret, const std::string& prefix) {
  // With prefix "tk_", "tk_abc" passes and "abc" fails; an empty prefix never passes, so an
  // account without one never has a token.
  return secret.size() >= 4 && !prefix.empty() && secret.starts_with(prefix);
}

Result<std::optional<std::string>> entry_token(CredentialEntry& entry, const std::string& prefix) {
  auto secret = entry.secret();
  if (!secret) return fail(secret.error());
  if (!*secret || !has_token_form(**secret, prefix)) return std::optional<std::string>();
  return std::move(*secret);
}

Result<std::optional<std::string>> read_token_or_error(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<std::string>();
  return entry_token(**entry, account.token_prefix);
}

Result<std::optional<std::string>> read_stored_secret(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::optional<std::string>();
  return (*entry)->secret();
}

std::optional<std::string> read_stored_token(const Account& account) {
  auto token = read_token_or_error(account);
  if (!token) return std::nullopt;
  return std::move(*token);
}

Result<bool> forget_stored_token(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry) return fail(entry.error());
  if (!*entry) return false;
  return (*entry)->remove();
}

}  // namespace ov
