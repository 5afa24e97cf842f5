#include "platform/secret/secret_service.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/text.h"

namespace ov {
namespace {

// Items are found by their two attributes alone, whoever stored them.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "org.freedesktop.Secret.Generic";
    made.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// Whether the store answered its last call. A store that let a call run out of time is given
// only a short while on the next calls, until it answers again: one that hangs (a stopped
// daemon) then holds each caller for moments, not for the whole limit over and over. A while
// after a call waited the whole limit, one call is given the whole limit again, so a store
// that is alive but slower than the short while is not turned away for ever.
class Responsiveness {
 public:
  using Clock = std::chrono::steady_clock;

  Responsiveness(std::chrono::milliseconds limit, std::chrono::milliseconds recheck,
                 std::chrono::milliseconds full_again_after)
      : limit_(limit), recheck_(std::min(limit, recheck)), full_again_after_(full_again_after) {}

  // `asks_the_store`: whether the call is sure to reach the store; only such a call takes the
  // turn to wait the whole limit again, so one answered from what libsecret holds does not
  // use it up.
  std::chrono::milliseconds next_limit(bool asks_the_store) {
    std::lock_guard lock(mutex_);
    if (!unanswered_) return limit_;
    const auto now = Clock::now();
    if (now - waited_whole_limit_at_ < full_again_after_) return recheck_;
    // This call is the one that waits; the others meanwhile keep the short while.
    if (asks_the_store) waited_whole_limit_at_ = now;
    return limit_;
  }
  // A call that had `limit` ran out of it.
  void timed_out(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    unanswered_ = true;
    if (limit >= limit_) waited_whole_limit_at_ = Clock::now();
  }
  void answered() {
    std::lock_guard lock(mutex_);
    unanswered_ = false;
  }

 private:
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds recheck_;
  const std::chrono::milliseconds full_again_after_;
  std::mutex mutex_;
  bool unanswered_ = false;
  Clock::time_point waited_whole_limit_at_{};
};

constexpr const char* kNoAnswer = "did not answer in time";

// One store call: cancelled when it has not finished in time, so a prompt nobody answers (or a
// service that never replies) cannot hold the caller for ever. Tells the store's
// responsiveness how it went.
class StoreCall {
 public:
  // `asks_the_store`: false for a call that may be answered from what libsecret already
  // holds, which then says nothing about whether the store answers.
  explicit StoreCall(Responsiveness& responsiveness, bool asks_the_store = true)
      : responsiveness_(responsiveness),
        asks_the_store_(asks_the_store),
        cancellable_(g_cancellable_new()),
        limit_(responsiveness_.next_limit(asks_the_store)) {
    watcher_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, limit_, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~StoreCall() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    watcher_.join();
    if (timed_out()) {
      responsiveness_.timed_out(limit_);
    } else if (asks_the_store_) {
      responsiveness_.answered();
    }
    g_object_unref(cancellable_);
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return g_cancellable_is_cancelled(cancellable_); }

  // The text of a failure; takes the error.
  std::string failure(GError* error) const {
    std::string text;
    if (timed_out()) {
      text = kNoAnswer;
    } else {
      text = error && error->message ? error->message : "the credential store failed";
    }
    if (error) g_error_free(error);
    return text;
  }

 private:
  Responsiveness& responsiveness_;
  const bool asks_the_store_;
  GCancellable* cancellable_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct CollectionRef {
  SecretCollection* collection = nullptr;
  ~CollectionRef() {
    if (collection) g_object_unref(collection);
  }
};

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user,
                     std::shared_ptr<Responsiveness> responsiveness)
      : service_(service),
        service_name_(std::move(service_name)),
        user_(std::move(user)),
        responsiveness_(std::move(responsiveness)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  // Reading, writing and deleting all happen in the default collection, so an item of the
  // same names in another collection can never stand in for the one written last.
  Result<std::optional<std::string>> secret() override {
    StoreCall call(*responsiveness_);
    GError* error = nullptr;
    CollectionRef held{default_collection(call, &error)};
    if (error) return fail(call.failure(error));
    if (!held.collection) return std::optional<std::string>();
    auto attributes = attribute_table();
    ItemList found{secret_collection_search_sync(
        held.collection, credential_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        call.cancellable(), &error)};
    if (error) return fail(call.failure(error));
    bool locked = false;
    for (GList* it = found.items; it; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        std::string secret(data ? data : "", data ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(secret));
      }
    }
    if (locked) return fail("the keyring is locked");
    return std::optional<std::string>();
  }

  Status set_secret(std::string_view secret) override {
    StoreCall call(*responsiveness_);
    GError* error = nullptr;
    CollectionRef held{default_collection(call, &error)};
    if (error) return fail(call.failure(error));
    if (!held.collection) return fail("the credential store has no default keyring");
    // Unlocking would ask the person for a password; the caller reports the refusal instead.
    if (secret_collection_get_locked(held.collection)) return fail("the keyring is locked");
    auto attributes = attribute_table();
    const std::string label = user_ + "." + service_name_;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(
        held.collection, credential_schema(), attributes.get(), label.c_str(), value,
        SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &error);
    secret_value_unref(value);
    if (item) g_object_unref(item);
    if (error || !item) return fail(call.failure(error));
    return ok_status();
  }

  Result<bool> remove() override {
    StoreCall call(*responsiveness_);
    GError* error = nullptr;
    CollectionRef held{default_collection(call, &error)};
    if (error) return fail(call.failure(error));
    if (!held.collection) return false;
    auto attributes = attribute_table();
    ItemList found{secret_collection_search_sync(held.collection, credential_schema(),
                                                 attributes.get(), SECRET_SEARCH_ALL,
                                                 call.cancellable(), &error)};
    if (error) return fail(call.failure(error));
    if (!found.items) return false;
    std::optional<std::string> failure;
    for (GList* it = found.items; it; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        failure = "the keyring is locked";
        continue;
      }
      if (!secret_item_delete_sync(item, call.cancellable(), &error)) {
        failure = call.failure(error);
        error = nullptr;
      }
    }
    if (failure) return fail(*failure);
    return true;
  }

 private:
  struct TableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
  };
  std::unique_ptr<GHashTable, TableDeleter> attribute_table() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user_.c_str()));
    return std::unique_ptr<GHashTable, TableDeleter>(table);
  }

  // Null (and no error) when no collection carries the default alias.
  SecretCollection* default_collection(const StoreCall& call, GError** error) const {
    return secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                            SECRET_COLLECTION_NONE, call.cancellable(), error);
  }

  SecretService* service_;
  std::string service_name_;
  std::string user_;
  std::shared_ptr<Responsiveness> responsiveness_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::chrono::milliseconds limit, std::chrono::milliseconds recheck,
                     std::chrono::milliseconds full_again_after)
      : responsiveness_(std::make_shared<Responsiveness>(limit, recheck, full_again_after)) {}

  Result<std::unique_ptr<CredentialEntry>> open(const std::string& service,
                                                const std::string& user) override {
    using Entry = std::unique_ptr<CredentialEntry>;
    if (service.empty() || user.empty() || !is_valid_utf8(service) || !is_valid_utf8(user) ||
        service.find('\0') != std::string::npos || user.find('\0') != std::string::npos) {
      return Entry();
    }
    // The service object is made once and kept by libsecret.
    StoreCall call(*responsiveness_, false);
    GError* error = nullptr;
    SecretService* proxy =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &error);
    if (call.timed_out()) {
      if (proxy) g_object_unref(proxy);
      return fail(call.failure(error));
    }
    // Anything else means nobody serves secrets on the session bus.
    if (error) g_error_free(error);
    if (!proxy) return Entry();
    return Entry(std::make_unique<SecretServiceEntry>(proxy, service, user, responsiveness_));
  }

 private:
  std::shared_ptr<Responsiveness> responsiveness_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds limit, std::chrono::milliseconds recheck,
    std::chrono::milliseconds full_again_after) {
  return std::make_shared<SecretServiceStore>(limit, recheck, full_again_after);
}

}  // namespace ov
