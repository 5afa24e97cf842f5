// The system's credential store, as the shell's logic sees it: one secret per service and
// user name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret; nothing when none is stored; an error when the store cannot say (a
  // locked keyring, no answer in time).
  virtual Result<std::optional<std::string>> secret() = 0;
  virtual Status set_secret(std::string_view secret) = 0;
  // Deletes the credential: true when one was deleted, false when there was none; an error
  // when the store kept it.
  virtual Result<bool> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry for a service and user name. Null when no credential store answers or the names
  // cannot name an entry; an error when the store is there but failed (did not answer in
  // time). No call waits for a person (an unlock prompt): a store that would need one answers
  // with an error.
  virtual Result<std::unique_ptr<CredentialEntry>> open(const std::string& service,
                                                        const std::string& user) = 0;
};

}  // namespace ov
