// The credential store on a real Secret Service: gnome-keyring-daemon on a private D-Bus
// session of this test's own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/secret/secret_service.h"
#include "support/helper_process.h"

namespace ov {
namespace {

using testing::HelperProcess;

struct Item {
  std::string label;
  std::string service;
  std::string user;
};

// What the keyring holds under the two attributes, read with libsecret directly.
std::vector<Item> items_for(const std::string& service, const std::string& user) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GList* found = proxy ? secret_service_search_sync(proxy, nullptr, attributes, SECRET_SEARCH_ALL,
                                                    nullptr, nullptr)
                       : nullptr;
  std::vector<Item> items;
  for (GList* it = found; it; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    gchar* label = secret_item_get_label(item);
    GHashTable* held = secret_item_get_attributes(item);
    items.push_back({label, static_cast<const char*>(g_hash_table_lookup(held, "service")),
                     static_cast<const char*>(g_hash_table_lookup(held, "user"))});
    g_free(label);
    g_hash_table_unref(held);
  }
  g_list_free_full(found, g_object_unref);
  if (proxy) g_object_unref(proxy);
  g_hash_table_unref(attributes);
  return items;
}

// Writes an item of those names straight into the collection with that alias.
bool put_in_collection(const char* alias, const std::string& service, const std::string& user,
                       const std::string& secret) {
  SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  if (!proxy) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(proxy, alias, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool stored = false;
  if (collection) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "elsewhere", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
    stored = item != nullptr;
    if (item) g_object_unref(item);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
  }
  g_object_unref(proxy);
  return stored;
}

std::optional<std::string> secret_text(CredentialEntry& entry) {
  auto secret = entry.secret();
  if (!secret) return "error: " + secret.error();
  return *secret;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    // Before libsecret first reaches for the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.info()["address"].get<std::string>().c_str(), 1);
  }

  // Sends a command to the keyring's helper and waits for its answer.
  void command(const std::string& line) {
    ASSERT_TRUE(keyring.send_line(line));
    ASSERT_TRUE(keyring.next_line(std::chrono::seconds(20))) << line << " got no answer";
  }

  std::unique_ptr<CredentialEntry> entry(CredentialStore& store, const std::string& user) {
    auto opened = store.open(service, user);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }

  HelperProcess keyring = testing::start_secret_service();
  const std::string service = "com.orvane.test-store";
};

TEST_F(SecretServiceStoreTest, KeepsOneSecretPerServiceAndUserAndRefusesALockedKeyring) {
  auto store = make_secret_service_store(std::chrono::seconds(10));
  for (const std::string& bad : {std::string(), std::string("bad\xff", 4)}) {
    auto opened = store->open(bad.empty() ? bad : service, bad.empty() ? "site.test" : bad);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, nullptr);
  }

  auto first = entry(*store, "site.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(secret_text(*first), std::nullopt);
  auto none = first->remove();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(first->set_secret("ovu_first").ok());
  ASSERT_TRUE(first->set_secret("ovu_second é").ok());
  auto other = entry(*store, "other.test");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_secret("ovu_other").ok());

  auto again = entry(*store, "site.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(secret_text(*again), "ovu_second é");
  auto items = items_for(service, "site.test");
  ASSERT_EQ(items.size(), 1u) << "a second store replaces the first";
  EXPECT_EQ(items[0].label, "site.test.com.orvane.test-store");
  EXPECT_EQ(items[0].service, service);
  EXPECT_EQ(items[0].user, "site.test");

  auto removed = again->remove();
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(secret_text(*again), std::nullopt);
  EXPECT_TRUE(items_for(service, "site.test").empty());
  EXPECT_EQ(secret_text(*other), "ovu_other");

  // A locked keyring would need a person to type its password: the store refuses instead of
  // waiting for a prompt, and says why, for reading, writing and removing alike.
  command("lock");
  auto refused = other->set_secret("ovu_new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the keyring is locked");
  EXPECT_EQ(secret_text(*other), "error: the keyring is locked");
  auto kept = other->remove();
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "the keyring is locked");
  EXPECT_EQ(items_for(service, "other.test").size(), 1u);
}

TEST_F(SecretServiceStoreTest, AnEntryInAnotherCollectionNeverStandsInForTheOneWritten) {
  // An older item of the same names in the session collection, as another program might
  // have left it there.
  ASSERT_TRUE(put_in_collection("session", service, "site.test", "ovu_older"));
  auto store = make_secret_service_store(std::chrono::seconds(10));
  auto written = entry(*store, "site.test");
  ASSERT_TRUE(written);
  EXPECT_EQ(secret_text(*written), std::nullopt);
  ASSERT_TRUE(written->set_secret("ovu_newest").ok());
  EXPECT_EQ(secret_text(*written), "ovu_newest");
  auto removed = written->remove();
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(secret_text(*written), std::nullopt);
  // The other collection's item is not this store's to read or remove.
  EXPECT_EQ(items_for(service, "site.test").size(), 1u);
}

TEST_F(SecretServiceStoreTest, AStoreThatStoppedAnsweringHoldsOnlyTheFirstCallForTheWholeLimit) {
  const auto limit = std::chrono::seconds(4);
  auto store = make_secret_service_store(limit, std::chrono::milliseconds(300));
  auto written = entry(*store, "site.test");
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->set_secret("ovu_kept").ok());

  command("pause");
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  EXPECT_EQ(secret_text(*written), "error: did not answer in time");
  EXPECT_GE(Clock::now() - started, limit);
  // The calls after it give up soon, each with the same words, on a new entry too.
  for (int i = 0; i < 3; ++i) {
    started = Clock::now();
    auto fresh = entry(*store, "site.test");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(secret_text(*fresh), "error: did not answer in time");
    auto refused = written->set_secret("ovu_other");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "did not answer in time");
    auto kept = written->remove();
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), "did not answer in time");
    EXPECT_LT(Clock::now() - started, limit) << "three calls together waited the whole limit";
  }

  // Once it answers again (the calls it missed are behind it), it is asked as before.
  command("resume");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (secret_text(*written) != "ovu_kept" && Clock::now() < deadline) {
  }
  EXPECT_EQ(secret_text(*written), "ovu_kept");
  auto again = entry(*store, "site.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(secret_text(*again), "ovu_kept");
}

TEST_F(SecretServiceStoreTest, AStoreSlowerThanTheShortWhileIsGivenTheWholeLimitAgainLater) {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::seconds(5);
  const auto short_while = std::chrono::milliseconds(300);
  const auto again_after = std::chrono::seconds(3);
  auto store = make_secret_service_store(limit, short_while, again_after);
  auto written = entry(*store, "site.test");
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->set_secret("ovu_kept").ok());

  command("pause");
  EXPECT_EQ(secret_text(*written), "error: did not answer in time");
  const auto waited_whole_limit = Clock::now();

  // Later on, the store is alive but answers only after longer than the short while (here it
  // goes on a second after the call began): the call is given the whole limit and answered.
  std::this_thread::sleep_until(waited_whole_limit + again_after);
  std::thread slow_store([this] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    command("resume");
  });
  const auto started = Clock::now();
  EXPECT_EQ(secret_text(*written), "ovu_kept");
  EXPECT_GT(Clock::now() - started, short_while);
  slow_store.join();
  // Answered: every call is asked as before.
  EXPECT_EQ(secret_text(*written), "ovu_kept");
}

}  // namespace
}  // namespace ov
