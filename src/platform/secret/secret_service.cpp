#include "platform/secret/secret_service.h"

#include <libsecret/secret.h>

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

// Cancels a store call that has not finished in time, so a prompt nobody answers (or a
// service that never replies) cannot hold the caller for ever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread watcher_;
};

std::string error_text(GError* error, const Deadline& deadline) {
  std::string text;
  if (g_cancellable_is_cancelled(deadline.cancellable())) {
    text = "the credential store did not answer in time";
  } else {
    text = error && error->message ? error->message : "the credential store failed";
  }
  if (error) g_error_free(error);
  return text;
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

class SecretServiceEntry final : public CredentialEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user,
                     std::chrono::milliseconds deadline)
      : service_(service),
        service_name_(std::move(service_name)),
        user_(std::move(user)),
        deadline_(deadline) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  Result<std::string> secret() override {
    Deadline deadline(deadline_);
    auto attributes = attribute_table();
    GError* error = nullptr;
    ItemList found{secret_service_search_sync(
        service_, credential_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &error)};
    if (error) return fail(error_text(error, deadline));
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
        return secret;
      }
    }
    return fail(locked ? "the keyring is locked" : "no credential is stored");
  }

  Status set_secret(std::string_view secret) override {
    Deadline deadline(deadline_);
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    if (error) return fail(error_text(error, deadline));
    if (!collection) return fail("the credential store has no default keyring");
    // Unlocking would ask the person for a password; the caller reports the refusal instead.
    if (secret_collection_get_locked(collection)) {
      g_object_unref(collection);
      return fail("the keyring is locked");
    }
    auto attributes = attribute_table();
    const std::string label = user_ + "." + service_name_;
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    SecretItem* item =
        secret_item_create_sync(collection, credential_schema(), attributes.get(), label.c_str(),
                                value, SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &error);
    secret_value_unref(value);
    g_object_unref(collection);
    if (item) g_object_unref(item);
    if (error || !item) return fail(error_text(error, deadline));
    return ok_status();
  }

  Status remove() override {
    Deadline deadline(deadline_);
    auto attributes = attribute_table();
    GError* error = nullptr;
    ItemList found{secret_service_search_sync(service_, credential_schema(), attributes.get(),
                                              SECRET_SEARCH_ALL, deadline.cancellable(), &error)};
    if (error) return fail(error_text(error, deadline));
    if (!found.items) return fail("no credential is stored");
    std::optional<std::string> failure;
    for (GList* it = found.items; it; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        failure = "the keyring is locked";
        continue;
      }
      if (!secret_item_delete_sync(item, deadline.cancellable(), &error)) {
        failure = error_text(error, deadline);
        error = nullptr;
      }
    }
    if (failure) return fail(*failure);
    return ok_status();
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

  SecretService* service_;
  std::string service_name_;
  std::string user_;
  std::chrono::milliseconds deadline_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  std::unique_ptr<CredentialEntry> open(const std::string& service,
                                        const std::string& user) override {
    if (service.empty() || user.empty() || !is_valid_utf8(service) || !is_valid_utf8(user) ||
        service.find('\0') != std::string::npos || user.find('\0') != std::string::npos) {
      return nullptr;
    }
    Deadline deadline(deadline_);
    GError* error = nullptr;
    SecretService* proxy =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (error) g_error_free(error);
    if (!proxy) return nullptr;
    return std::make_unique<SecretServiceEntry>(proxy, service, user, deadline_);
  }

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds deadline) {
  return std::make_shared<SecretServiceStore>(deadline);
}

}  // namespace ov
