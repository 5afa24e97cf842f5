#include "account/token_store.h"

namespace ov {

Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const Account& account) {
  if (!account.credentials) return std::unique_ptr<CredentialEntry>();
  return account.credentials->open(account.service, account.host());
}

bool has_token_form(const std::string& secret, const std::string& prefix) {
  return secret.size() >= 4 && !prefix.empty() && secret.starts_with(prefix);
}

std::optional<std::string> read_stored_token(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry || !*entry) return std::nullopt;
  auto secret = (*entry)->secret();
  if (!secret || !*secret || !has_token_form(**secret, account.token_prefix)) return std::nullopt;
  return std::move(**secret);
}

Result<bool> forget_stored_token(const Account& account) {
  auto entry = open_credential_entry(account);
  if (!entry) return fail(entry.error());
  if (!*entry) return false;
  return (*entry)->remove();
}

}  // namespace ov
