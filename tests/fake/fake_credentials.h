// An in-memory credential store for unit tests of the account logic.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace ov::testing {

class FakeCredentialStore : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> open(const std::string& service,
                                                const std::string& user) override;

  std::optional<std::string> stored(const std::string& service, const std::string& user) const;
  void put(const std::string& service, const std::string& user, std::string secret);

  // Test switches: no store answers at all; opening fails with this text (a store that did
  // not answer in time); reads, writes or removals fail with these texts (a locked keyring).
  bool available = true;
  std::optional<std::string> open_error;
  std::optional<std::string> refuse_reads;
  std::optional<std::string> refuse_writes;
  std::optional<std::string> refuse_removals;
  // Runs while a write is in flight, before the secret is stored.
  std::function<void()> during_write;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> secrets;
  int reads = 0, writes = 0, removals = 0;
};

}  // namespace ov::testing
