// The credential store on a real Secret Service: gnome-keyring-daemon on a private D-Bus
// session of this test's own.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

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

TEST(SecretServiceStore, KeepsOneSecretPerServiceAndUserAndRefusesALockedKeyring) {
  HelperProcess keyring = testing::start_secret_service();
  ASSERT_TRUE(keyring.ready()) << keyring.failure();
  // Before libsecret first reaches for the session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", keyring.info()["address"].get<std::string>().c_str(), 1);

  auto store = make_secret_service_store(std::chrono::seconds(10));
  const std::string service = "com.orvane.test-store";
  EXPECT_EQ(store->open("", "site.test"), nullptr);
  EXPECT_EQ(store->open(service, std::string("bad\xff", 4)), nullptr);

  auto entry = store->open(service, "site.test");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->secret().ok());
  EXPECT_FALSE(entry->remove().ok());

  ASSERT_TRUE(entry->set_secret("ovu_first").ok());
  ASSERT_TRUE(entry->set_secret("ovu_second é").ok());
  auto other = store->open(service, "other.test");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_secret("ovu_other").ok());

  auto again = store->open(service, "site.test");
  ASSERT_TRUE(again);
  auto secret = again->secret();
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(*secret, "ovu_second é");
  auto items = items_for(service, "site.test");
  ASSERT_EQ(items.size(), 1u) << "a second store replaces the first";
  EXPECT_EQ(items[0].label, "site.test.com.orvane.test-store");
  EXPECT_EQ(items[0].service, service);
  EXPECT_EQ(items[0].user, "site.test");

  ASSERT_TRUE(again->remove().ok());
  EXPECT_FALSE(again->secret().ok());
  EXPECT_TRUE(items_for(service, "site.test").empty());
  EXPECT_EQ(*other->secret(), "ovu_other");

  // A locked keyring would need a person to type its password: the store refuses instead of
  // waiting for a prompt (its own deadline would say "did not answer in time").
  ASSERT_TRUE(keyring.send_line("lock"));
  auto locked = keyring.next_line(std::chrono::seconds(20));
  ASSERT_TRUE(locked) << "the keyring was not locked";
  auto refused = other->set_secret("ovu_new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the keyring is locked");
  auto unread = other->secret();
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), "the keyring is locked");
}

}  // namespace
}  // namespace ov
