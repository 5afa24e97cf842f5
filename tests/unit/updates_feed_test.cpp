/*
 * Checks the pure functions behind update checks: filling placeholders in a feed URL, listing the
 * platform keys to look up, validating RFC 3339 dates, reading a release JSON document, picking
 * its download and parsing URLs. Each test runs table rows or literals through one function and
 * compares the result or the exact error text. The tables therefore record which inputs are
 * accepted and which are refused. One test passes parse_release_document's result to pick_download
 * together with the list from platform_keys.
 */
#include <gtest/gtest.h>

#include "updates/feed.h"

namespace ov::updates {
namespace {

// Fields in the order current version, target, arch, bundle type, as the second case's output
// shows.
const PlaceholderValues kValues{"0.4.0", "linux", "x86_64", "deb"};

TEST(UpdateFeed, FillsPlaceholdersInTheirEncodedAndLiteralForms) {
  struct Case {
    const char* url;
    const char* filled;
  } cases[] = {
      {"https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://u.example/linux/x86_64/0.4.0"},
      {"https://u.example/f?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}",
       "https://u.example/f?v=0.4.0&t=linux&a=x86_64&b=deb"},
      {"https://u.example/%7B%7Bbundle_type%7D%7D?again={{bundle_type}}{{bundle_type}}",
       "https://u.example/deb?again=debdeb"},
      {"https://u.example/{{unknown}}/%7b%7btarget%7d%7d/{{ target }}",
       "https://u.example/{{unknown}}/%7b%7btarget%7d%7d/{{ target }}"},
      {"https://u.example/plain", "https://u.example/plain"},
  };
  // Only {{name}} and the upper-case %7B%7Bname%7D%7D are replaced, and every occurrence is, as
  // debdeb shows. Lower-case %7b, the spaced {{ target }} and unknown names stay as written.
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.url, kValues), c.filled) << c.url;

  // Filled values are percent-encoded: '+' becomes %2B and the byte \x01 becomes %01, while '-'
  // and '.' stay. An unusual bundle type is still filled in as given.
  PlaceholderValues odd = kValues;
  odd.current_version = "1.0.0-rc.1+build\x01.5";
  odd.bundle_type = "unknown";
  EXPECT_EQ(fill_placeholders("https://u/{{current_version}}/%7B%7Bbundle_type%7D%7D", odd),
            "https://u/1.0.0-rc.1%2Bbuild%01.5/unknown");
}

// Keys are linux-<arch>-<bundle> then linux-<arch>. An empty bundle type drops the first, so
// aarch64 alone yields only linux-aarch64.
TEST(UpdateFeed, PlatformKeysTryTheBundleTypeFirst) {
  EXPECT_EQ(platform_keys("x86_64", "deb"),
            (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("aarch64", ""), (std::vector<std::string>{"linux-aarch64"}));
}

TEST(UpdateFeed, PublicationDatesAreRfc3339DateTimes) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1985-04-12T23:20:50.52Z", true},
      {"1996-12-19T16:39:57-08:00", true},
      {"1990-12-31T23:59:60Z", true},
      {"2024-02-29t00:00:00z", true},
      {"2024-01-01T00:00:00+23:59", true},
      {"2024-01-01T00:00:00.123456789+01:00", true},
      {"2023-02-29T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:61Z", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00+0100", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01", false},
      {"2024-1-01T00:00:00Z", false},
      {"2024-01-01T00:00:00Z ", false},
      {"", false},
  };
  // Leap second 60, lower-case t and z, offsets up to +23:59 and nine fractional digits pass. The
  // calendar is checked, so 29 February is valid only in leap years such as 2024 and 31 April is
  // refused. Hours stop at 23 and minutes at 59. A space separator, a missing or colonless offset,
  // an empty fraction, a one-digit month or trailing text fails.
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.valid) << c.text;
}

TEST(UpdateFeed, ReadsReleaseDocuments) {
  struct Case {
    const char* body;
    const char* version;  // nullptr: the document is refused with `error`
    const char* error;
  } cases[] = {
      {R"({"version":"0.5.0","url":"https://d.example/a","signature":"s"})", "0.5.0", ""},
      {R"({"version":"vv0.5.0-rc.1","url":"https://d.example/a","signature":"s"})", "0.5.0-rc.1",
       ""},
      {R"({"name":"0.6.0","notes":"n","pub_date":"2024-05-01T10:00:00Z","url":"https://d/","signature":"s","other":{"x":[]}})",
       "0.6.0", ""},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://d/x","signature":"s"}}})",
       "0.5.0", ""},
      {R"({"version":"0.5.0","notes":null,"pub_date":null,"platforms":null,"url":"https://d/","signature":"s"})",
       "0.5.0", ""},
      {R"({"version":"0.5.0","version":"0.5.0","url":"https://d/","signature":"s"})", nullptr,
       "the updater response gives the key `version` twice"},
      {R"({"version":"0.5.0","name":"0.5.0","url":"https://d/","signature":"s"})", nullptr,
       "the updater response gives both `version` and `name`"},
      {R"({"url":"https://d/","signature":"s"})", nullptr,
       "the `version` field was not set on the updater response"},
      {R"({"version":5,"url":"https://d/","signature":"s"})", nullptr,
       "the `version` field of the updater response is not a string"},
      {R"({"version":"0.5","url":"https://d/","signature":"s"})", nullptr,
       "the release version `0.5` is not a semantic version"},
      {R"({"version":"0.5.0","pub_date":"yesterday","url":"https://d/","signature":"s"})", nullptr,
       "the `pub_date` field of the updater response is not an RFC 3339 date-time"},
      {R"({"version":"0.5.0","signature":"s"})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":"https://d/"})", nullptr,
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.5.0","url":"not a url","signature":"s"})", nullptr,
       "the `url` field of the updater response is not a valid URL"},
      {R"({"version":"0.5.0","platforms":[]})", nullptr,
       "the `platforms` field of the updater response is not an object"},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://d/"}}})", nullptr,
       "the `signature` field was not set on the platform `linux-x86_64`"},
      {R"({"version":"0.5.0","platforms":{"a":{"url":"https://d/","signature":"s"},"a":{"url":"https://d/","signature":"s"}}})",
       nullptr, "the `platforms` field gives the key `a` twice"},
      {R"([{"version":"0.5.0"}])", nullptr, "the updater response is not a JSON object"},
      {"<html>", nullptr, "the updater response is not valid JSON"},
      {"", nullptr, "the updater response is not valid JSON"},
  };
  // Accepted rows drop a leading v or vv from both version_text and the parsed version, so
  // vv0.5.0-rc.1 gives 0.5.0-rc.1. name stands in for version, null counts as absent, unknown
  // fields are ignored and duplicate keys are refused at both levels. A top-level url and
  // signature may be left out when platforms is given.
  for (const auto& c : cases) {
    auto document = parse_release_document(c.body);
    if (c.version) {
      ASSERT_TRUE(document) << c.body << ": " << document.error();
      EXPECT_EQ(document->version_text, c.version);
      EXPECT_EQ(document->version.text(), c.version);
    } else {
      ASSERT_FALSE(document) << c.body;
      EXPECT_EQ(document.error(), c.error) << c.body;
    }
  }
}

TEST(UpdateFeed, RefusesDeeplyNestedAnswersWithoutBuildingThem) {
  // Building a million nested arrays would be costly, so the parser must stop with the nesting
  // error instead.
  const std::string deep = R"({"version":"0.5.0","url":"https://d/","signature":"s","x":)" +
                           std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  auto document = parse_release_document(deep);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error(), "the updater response nests too deeply");
  // The 100 brackets and the escaped quote lie inside a string value and must not count toward
  // depth.
  const std::string in_text = R"({"version":"0.5.0","url":"https://d/","signature":"s","x":")" +
                              std::string(100, '[') + R"(\"["})";
  auto text = parse_release_document(in_text);
  EXPECT_TRUE(text) << "brackets inside strings do not count: " << text.error();
}

TEST(UpdateFeed, PicksTheDownloadOfTheFirstPlatformKeyPresent) {
  auto document = parse_release_document(R"({"version":"0.5.0","platforms":{
      "windows-x86_64":{"url":"https://d/win","signature":"w"},
      "linux-x86_64":{"url":"https://d/linux","signature":"l"},
      "linux-x86_64-deb":{"url":"https://d/deb","signature":"d"}}})");
  ASSERT_TRUE(document) << document.error();
  // pick_download follows the order of platform_keys, not the object's order. deb takes
  // linux-x86_64-deb, rpm has no entry of its own and falls back to linux-x86_64, and aarch64
  // finds neither and names both keys.
  auto deb = pick_download(*document, platform_keys("x86_64", "deb"));
  ASSERT_TRUE(deb);
  EXPECT_EQ(deb->url, "https://d/deb");
  EXPECT_EQ(deb->signature, "d");
  auto plain = pick_download(*document, platform_keys("x86_64", "rpm"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "https://d/linux");
  auto none = pick_download(*document, platform_keys("aarch64", "deb"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "none of the fallback platforms `linux-aarch64-deb`, `linux-aarch64` was found in "
            "the response's `platforms` object");

  // Without a platforms object, the top-level url serves any key list.
  auto single =
      parse_release_document(R"({"version":"0.5.0","url":"https://d/one","signature":"o"})");
  ASSERT_TRUE(single);
  auto one = pick_download(*single, platform_keys("x86_64", ""));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->url, "https://d/one");
}

TEST(UpdateFeed, ParsesAddressesWithTheUrlParser) {
  EXPECT_FALSE(parsed_url("https://"));
  EXPECT_FALSE(parsed_url("https://exa mple.com/"));
  // Built with an explicit length of 12 so the NUL byte and what follows it stay in the host.
  EXPECT_FALSE(parsed_url(std::string("https://a\0b/", 12)));
  ASSERT_TRUE(parsed_url("https://u.example/%7B%7Barch%7D%7D?x={{target}}"));
  // The dot segment resolves, so /a/../b becomes /b, while the host's case and the explicit port
  // 443 are kept.
  EXPECT_EQ(*parsed_url("https://U.example:443/a/../b"), "https://U.example:443/b");
}

}  // namespace
}  // namespace ov::updates
