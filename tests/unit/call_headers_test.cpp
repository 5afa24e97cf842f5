#include "platform/call_headers.h"

#include <gtest/gtest.h>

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
      {" a", false},  // a blank or tab at either end, which a request drops
      {"a ", false},
      {"\ta", false},
      {"a\t", false},
      {" ", false},
  };
  for (const auto& [value, usable] : cases) {
    EXPECT_EQ(is_call_header_value(value), usable) << value;
  }
}

TEST(CallHeaders, TakesEachNameOnceWhateverItsCase) {
  List list;
  EXPECT_TRUE(take_call_header(list, "x-ov-path", "/a"));
  EXPECT_TRUE(take_call_header(list, "x-ov-method", "GET"));
  EXPECT_FALSE(take_call_header(list, "X-OV-PATH", "/b"));
  EXPECT_FALSE(take_call_header(list, "x-ov-path", "/a"));
  EXPECT_FALSE(take_call_header(list, "x-ov-other", std::string("a\0b", 3)));
  EXPECT_FALSE(take_call_header(list, "x ov", "c"));
  EXPECT_EQ(list, (List{{"x-ov-path", "/a"}, {"x-ov-method", "GET"}}));
}

TEST(CallHeaders, TakesAtMostTheLimit) {
  List list;
  for (std::size_t i = 0; i < kMaxCallHeaders; ++i) {
    ASSERT_TRUE(take_call_header(list, "h" + std::to_string(i), "v"));
  }
  EXPECT_FALSE(take_call_header(list, "one-more", "v"));
  EXPECT_EQ(list.size(), kMaxCallHeaders);
}

}  // namespace
}  // namespace ov
