/*
 * Holds credentials in memory. open hands out entries bound to one (service, user) key. Each entry
 * reads, writes or removes that key in the store's shared map under the store's mutex, counting
 * every attempt and failing with the store's refusal text when one is set. Entries keep a
 * reference to the store, so the store must outlive them.
 */
#include "fake/fake_credentials.h"

namespace ov::testing {
namespace {

class FakeEntry : public CredentialEntry {
 public:
  FakeEntry(FakeCredentialStore& store, std::pair<std::string, std::string> key)
      : store_(store), key_(std::move(key)) {}

  Result<std::optional<std::string>> secret() override {
    std::lock_guard lock(store_.mutex);
    ++store_.reads;
    if (store_.refuse_reads) return fail(*store_.refuse_reads);
    auto it = store_.secrets.find(key_);
    if (it == store_.secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_secret(std::string_view secret) override {
    std::function<void()> during;
    {
      std::lock_guard lock(store_.mutex);
      during = store_.during_write;
    }
    // during_write is copied under the lock and run outside it, so it can call put, stored or
    // another entry without a deadlock. The write happens only after it returns.
    if (during) during();
    std::lock_guard lock(store_.mutex);
    ++store_.writes;
    // The write is counted even when it is refused.
    if (store_.refuse_writes) return fail(*store_.refuse_writes);
    store_.secrets[key_] = std::string(secret);
    return ok_status();
  }
  Result<bool> remove() override {
    std::lock_guard lock(store_.mutex);
    ++store_.removals;
    if (store_.refuse_removals) return fail(*store_.refuse_removals);
    return store_.secrets.erase(key_) > 0;
  }

 private:
  FakeCredentialStore& store_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

Result<std::unique_ptr<CredentialEntry>> FakeCredentialStore::open(const std::string& service,
                                                                   const std::string& user) {
  std::lock_guard lock(mutex);
  if (open_error) return fail(*open_error);
  // An unavailable store succeeds with a null entry instead of failing.
  if (!available) return std::unique_ptr<CredentialEntry>();
  return std::unique_ptr<CredentialEntry>(
      std::make_unique<FakeEntry>(*this, std::make_pair(service, user)));
}

std::optional<std::string> FakeCredentialStore::stored(const std::string& service,
                                                       const std::string& user) const {
  std::lock_guard lock(mutex);
  // A missing key gives nullopt, which tells it apart from a stored empty secret.
  auto it = secrets.find({service, user});
  if (it == secrets.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(const std::string& service, const std::string& user,
                              std::string secret) {
  std::lock_guard lock(mutex);
  secrets[{service, user}] = std::move(secret);
}

}  // namespace ov::testing
