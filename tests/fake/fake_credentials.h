// An in-memory credential store for unit tests of the account logic.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace ov::testing {

class FakeCredentialStore : public CredentialStore {
 public:
  std::unique_ptr<CredentialEntry> open(const std::string& service,
                                        const std::string& user) override;

  std::optional<std::string> stored(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, std::string secret);

  // Test switches: no store answers at all; writes are refused with this text.
  bool available = true;
  std::optional<std::string> refuse_writes;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  int reads = 0, writes = 0, removals = 0;
};

}  // namespace ov::testing
