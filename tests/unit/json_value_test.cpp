/*
 * Tests for parse_json_strict and JsonValue: the parser must accept exactly one JSON value, with
 * only space, tab, carriage return and newline around it. The tests also check that duplicate
 * object keys are kept with find returning the last one, that numbers are split into Uint, Int and
 * Float kinds, that raw NUL bytes anywhere are refused, and that nesting is capped at
 * kMaxJsonDepth. The last test builds a tree far deeper than the parser allows, to show
 * destruction does not recurse.
 */
#include "platform/json_value.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(JsonStrict, KeepsDuplicateMembersInOrder) {
  auto value = parse_json_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members().size(), 3u);
  EXPECT_TRUE(value->has_duplicate_keys());
  // All three members stay in order, but lookup by key answers with the last "a", whose value is
  // 3.
  EXPECT_EQ(value->find("a")->as_uint(), 3u);
}

TEST(JsonStrict, TellsIntegersFromFractions) {
  // A non-negative integer is Uint and a negative one is Int; any fraction or exponent makes Float
  // even when the value is whole, and the largest 64-bit unsigned value still fits Uint.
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
  // Refused in turn: empty or blank text, a byte-order mark, trailing text, two values, trailing
  // commas in an array or object, a comment, a form feed as whitespace, and a cut-short literal.
  for (const char* text : {"", "  ", "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1,]", "{\"a\":1,}",
                           "/*c*/{}", "{\f}", "nul"}) {
    EXPECT_FALSE(parse_json_strict(text)) << text;
  }
  EXPECT_TRUE(parse_json_strict(" \t\r\n{} \n"));
}

TEST(JsonStrict, RefusesANulByteWherever) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs in each std::string, so the parser sees the full length
  // rather than text cut at the first NUL.
  for (const std::string& text :
       {"{\"suite\":true}\0garbage"s, "{\"suite\":true}\0"s, "\0{\"suite\":true}"s,
        "{\"suite\":true}\n\0\n"s, "{\"name\":\"a\0b\"}"s, "[1,\0 2]"s}) {
    EXPECT_FALSE(parse_json_strict(text)) << testing::PrintToString(text);
  }
  EXPECT_TRUE(parse_json_strict(R"({"name":"a\u0000b"})")) << "an escaped NUL is text";
}

TEST(JsonStrict, NestsAtMostTheDepthLimit) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::size_t depth;
    bool accepted;
  } cases[] = {{1, true}, {kMaxJsonDepth, true}, {kMaxJsonDepth + 1, false}, {1'000'000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(nested(c.depth, "[", "]")).has_value(), c.accepted) << c.depth;
    EXPECT_EQ(parse_json_strict(nested(c.depth, "{\"k\":", "}")).has_value(), c.accepted)
        << c.depth;
  }
  // Arrays and objects count alike; containers side by side do not add up.
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth / 2, "[{\"k\":", "}]")));
  EXPECT_FALSE(parse_json_strict("[" + nested(kMaxJsonDepth / 2, "[{\"k\":", "}]") + "]"));
  std::string siblings = "[";
  // A thousand [[1]] siblings inside one array nest only three deep, so they stay well under the
  // limit.
  for (int i = 0; i < 1000; ++i) siblings += (i ? ",[[1]]" : "[[1]]");
  EXPECT_TRUE(parse_json_strict(siblings + "]"));
}

TEST(JsonValue, FreesAnyDepthOfTreeWithoutRecursing) {
  // Built by hand, past any limit of the reader; a recursive destructor runs out of stack.
  for (bool objects : {false, true}) {
    JsonValue value = JsonValue::string("leaf");
    // Each step wraps the previous value one level deeper, a million times, which the parser would
    // refuse to build.
    for (int i = 0; i < 1'000'000; ++i) {
      if (objects) {
        std::vector<JsonValue::Member> members;
        members.emplace_back("k", std::move(value));
        value = JsonValue::object(std::move(members));
      } else {
        std::vector<JsonValue> items;
        items.push_back(std::move(value));
        value = JsonValue::array(std::move(items));
      }
    }
    // Moving into a new variable and letting it go out of scope destroys the whole chain in one
    // destructor call.
    JsonValue moved = std::move(value);
    EXPECT_TRUE(moved.is_object() == objects);
  }
}

}  // namespace
}  // namespace ov
