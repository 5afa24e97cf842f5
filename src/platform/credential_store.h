// The system's credential store, as the shell's logic sees it: one secret per service and
// user name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret; an error when there is none or the store cannot give it.
  virtual Result<std::string> secret() = 0;
  virtual Status set_secret(std::string_view secret) = 0;
  // Deletes the credential; an error also when there was none.
  virtual Status remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry for a service and user name; nothing when no credential store answers or the
  // names cannot name an entry. No call waits for a person (an unlock prompt): a store that
  // would need one answers with an error.
  virtual std::unique_ptr<CredentialEntry> open(const std::string& service,
                                                const std::string& user) = 0;
};

}  // namespace ov
