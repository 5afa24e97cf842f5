#include "platform/json_value.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(JsonStrict, KeepsDuplicateMembersInOrder) {
  auto value = parse_json_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members().size(), 3u);
  EXPECT_TRUE(value->has_duplicate_keys());
  EXPECT_EQ(value->find("a")->as_uint(), 3u);
}

TEST(JsonStrict, TellsIntegersFromFractions) {
  auto value = parse_json_strict("[1, -2, 1.0, 1e2, 18446744073709551615]");
  ASSERT_TRUE(value);
  const auto& items = value->items();
  EXPECT_EQ(items[0].kind(), JsonValue::Kind::Uint);
  EXPECT_EQ(items[1].kind(), JsonValue::Kind::Int);
  EXPECT_EQ(items[2].kind(), JsonValue::Kind::Float);
  EXPECT_EQ(items[3].kind(), JsonValue::Kind::Float);
  EXPECT_EQ(items[4].as_uint(), 18446744073709551615ull);
}

TEST(JsonStrict, RefusesWhatIsNotOneStrictValue) {
  for (const char* text : {"", "  ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":1,}",
                           "/*c*/{}", "{\f}", "nul"}) {
    EXPECT_FALSE(parse_json_strict(text)) << text;
  }
  EXPECT_TRUE(parse_json_strict(" \t\r\n{} \n"));
}

}  // namespace
}  // namespace ov
