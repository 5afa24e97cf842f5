// A JSON document tree that keeps objects' members in file order, duplicates included, and
// tells integers from fractions, so readers of settings files and page arguments can apply
// their own strict rules (duplicate keys, exact number forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Frees nested arrays and objects without recursing, so no depth of tree can exhaust the
  // stack.
  ~JsonValue();

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue integer(std::int64_t i);
  static JsonValue unsigned_integer(std::uint64_t u);
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  // A number written without fraction or exponent.
  bool is_integer() const { return kind_ == Kind::Int || kind_ == Kind::Uint; }
  bool is_number() const { return is_integer() || kind_ == Kind::Float; }

  bool as_bool() const { return bool_; }
  const std::string& as_string() const { return string_; }
  std::int64_t as_int() const { return int_; }
  std::uint64_t as_uint() const { return uint_; }
  double as_double() const;
  // Integer value within [lo, hi] (inclusive), or nothing.
  std::optional<std::int64_t> int_in(std::int64_t lo, std::int64_t hi) const;
  std::optional<std::uint64_t> uint_at_most(std::uint64_t hi) const;

  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // Last member with this key, or null when absent.
  const JsonValue* find(std::string_view key) const;
  // True when some key occurs twice among this object's own members.
  bool has_duplicate_keys() const;

  // The JSON type name used in error reasons ("a string", "null", ...).
  const char* type_description() const;

  // Converts to nlohmann's tree (duplicates collapse, the last wins).
  nlohmann::json to_json() const;

 private:
  // Moves this value's children to the end of `out`.
  void take_children(std::vector<JsonValue>& out);

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Deepest nesting of arrays and objects that the strict reader accepts. Settings files nest a
// few levels and page arguments a few more; a deeper text is refused before it is built.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Strict JSON: one value, leading and trailing white space only (blank, tab, LF, CR), no
// byte-order mark, no comments, no NUL byte anywhere, nesting at most kMaxJsonDepth deep.
// Nothing on any error.
std::optional<JsonValue> parse_json_strict(std::string_view text);

}  // namespace ov
