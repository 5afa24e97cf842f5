#include "platform/call_headers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov {
namespace {

using List = std::vector<std::pair<std::string, std::string>>;

TEST(CallHeaders, NamesAreHttpTokens) {
  for (std::string name : {"x-ov-path", "X-Ov-Path", "a", "!#$%&'*+-.^_`|~09AZaz"}) {
    EXPECT_TRUE(is_call_header_name(name)) << name;
  }
  for (std::string name :
       {std::string(), std::string("x-ov path"), std::string("x-ov-path:"),
        std::string("x-ov-path\0", 10), std::string("x-ov-path\n"), std::string("x-ov-path\t"),
        std::string("x-ov-pa\xC3\xA9th"), std::string("(x)"), std::string("a/b"),
        std::string("\"q\""), std::string("a\x7f")}) {
    EXPECT_FALSE(is_call_header_name(name)) << name;
  }
}

// A value is taken as a request carries it whole, or not at all.
TEST(CallHeaders, ValuesAreWhatARequestCarriesWhole) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"/api/v1/sync/a b", true},
      {"a\tb", true},
      {"caf\xC3\xA9", true},            // U+00E9
      {"\xC3\xBF", true},               // U+00FF
      {"\xC2\x80", true},               // U+0080
      {"\x01\x7f", true},               // other controls: a request carries them
      {std::string("a\0b", 3), false},  // NUL
      {"a\rb", false},
      {"a\nb", false},
      {"a\r\nx-other: 1", false},
      {"\xC4\x80", false},          // U+0100
      {"\xE2\x9C\x93", false},      // U+2713
      {"\xF0\x9F\x98\x80", false},  // U+1F600
      {"\xEF\xBF\xBD", false},      // U+FFFD, which a lone surrogate becomes
      {"\xC3", false},              // cut short
      {"\xC3(", false},             // no continuation
      {"\xC1\xBF", false},          // overlong
      {"\x80", false},              // a continuation alone
      {"\xFF", false},
      {" a", true},  // blanks and tabs at either end are the value's own
      {"a ", true},
      {"\ta", true},
      {"a\t", true},
      {" ", true},
  };
  for (const auto& [value, usable] : cases) {
    EXPECT_EQ(is_call_header_value(value), usable) << value;
  }
}

TEST(CallHeaders, TakesEachNameOnceWhateverItsCase) {
  CallHeaders headers;
  EXPECT_TRUE(headers.take("x-ov-path", "/a"));
  EXPECT_TRUE(headers.take("x-ov-method", "GET"));
  EXPECT_FALSE(headers.take("X-OV-PATH", "/b"));
  EXPECT_FALSE(headers.take("x-ov-path", "/a"));
  EXPECT_FALSE(headers.take("x-ov-other", std::string("a\0b", 3)));
  EXPECT_FALSE(headers.take("x ov", "c"));
  EXPECT_EQ(headers.list(), (List{{"x-ov-path", "/a"}, {"x-ov-method", "GET"}}));
}

TEST(CallHeaders, TakesAtMostTheLimit) {
  CallHeaders headers;
  for (std::size_t i = 0; i < kMaxCallHeaders; ++i) {
    ASSERT_TRUE(headers.take("h" + std::to_string(i), "v"));
  }
  EXPECT_FALSE(headers.take("one-more", "v"));
  EXPECT_EQ(headers.list().size(), kMaxCallHeaders);
}

// The app scheme's road: the same values come through whole, blanks and commas included.
TEST(CallHeaders, PairsOfTheAppSchemeDecodeToTheSameHeaders) {
  const std::vector<std::pair<std::string, std::optional<List>>> cases = {
      {"", List{}},
      {"x-ov-path:%2Fa%20b", List{{"x-ov-path", "/a b"}}},
      {"x-ov-content-type:%20%20,x-ov-method:POST%09",
       List{{"x-ov-content-type", "  "}, {"x-ov-method", "POST\t"}}},
      {"x-ov-path:a%2Cb%3Ac", List{{"x-ov-path", "a,b:c"}}},
      {"x-ov-path:", List{{"x-ov-path", ""}}},
      {"x-ov-path:caf%C3%A9", List{{"x-ov-path", "caf\xC3\xA9"}}},
      {"x-ov-path:a%00b", std::nullopt},   // NUL
      {"x-ov-path:a%0Ab", std::nullopt},   // LF
      {"x-ov-path:%C4%80", std::nullopt},  // U+0100
      {"x-ov-path:%C3", std::nullopt},     // not UTF-8
      {"x-ov-path:%4", std::nullopt},      // a broken escape
      {"x-ov-path:%zz", std::nullopt},
      {"x-ov-path", std::nullopt},     // no value
      {"x-ov-path:a,", std::nullopt},  // an empty pair
      {",x-ov-path:a", std::nullopt},
      {"x%20ov:a", std::nullopt},  // a name that is no token
      {"x-ov-path:a,X-OV-PATH:b", std::nullopt},
  };
  for (const auto& [pairs, expected] : cases) {
    EXPECT_EQ(decode_call_header_pairs(pairs), expected) << pairs;
  }
}

}  // namespace
}  // namespace ov
