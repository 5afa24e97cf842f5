/*
 * Builds and queries a JSON tree that keeps negative, non-negative and fractional numbers apart
 * and keeps every object member in file order, duplicates included. parse_json_strict refuses a
 * byte-order mark or NUL byte first, then lets nlohmann's SAX parser drive a TreeBuilder. The
 * builder keeps a stack of open arrays and objects and folds each finished one into its parent.
 * Accessors apply range checks, and to_json hands the tree to nlohmann, where a later duplicate
 * key overwrites an earlier one.
 */
#include "platform/json_value.h"

#include <set>

namespace ov {

JsonValue::~JsonValue() {
  if (items_.empty() && members_.empty()) return;
  // Children are moved onto a list and taken apart one by one: each one destroyed here has no
  // children left, so its own destructor returns at once.
  std::vector<JsonValue> pending;
  take_children(pending);
  while (!pending.empty()) {
    JsonValue last = std::move(pending.back());
    pending.pop_back();
    last.take_children(pending);
  }
}

// Clearing afterwards drops the moved-from shells and leaves both vectors empty, so the value's
// own destructor stops at its first check.
void JsonValue::take_children(std::vector<JsonValue>& out) {
  for (auto& item : items_) out.push_back(std::move(item));
  for (auto& member : members_) out.push_back(std::move(member.second));
  items_.clear();
  members_.clear();
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
JsonValue JsonValue::integer(std::int64_t i) {
  // Every non-negative integer is stored as Uint, so Int only ever holds negatives. integer(5) and
  // unsigned_integer(5) give the same value, and uint_at_most accepts both.
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  JsonValue v;
  v.kind_ = Kind::Int;
  v.int_ = i;
  return v;
}
JsonValue JsonValue::unsigned_integer(std::uint64_t u) {
  JsonValue v;
  v.kind_ = Kind::Uint;
  v.uint_ = u;
  return v;
}
JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.kind_ = Kind::Float;
  v.float_ = d;
  return v;
}
JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}
JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

double JsonValue::as_double() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(int_);
    case Kind::Uint:
      return static_cast<double>(uint_);
    default:
      return float_;
  }
}

std::optional<std::int64_t> JsonValue::int_in(std::int64_t lo, std::int64_t hi) const {
  if (kind_ == Kind::Int) {
    if (int_ < lo || int_ > hi) return std::nullopt;
    return int_;
  }
  if (kind_ == Kind::Uint) {
    // A Uint can only fit when hi is non-negative. After this check it is at most hi, which is at
    // most INT64_MAX, so the cast cannot wrap. Example: 300 with [0, 255] fails here, while 200
    // passes and is then checked against lo.
    if (hi < 0 || uint_ > static_cast<std::uint64_t>(hi)) return std::nullopt;
    auto value = static_cast<std::int64_t>(uint_);
    if (value < lo) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> JsonValue::uint_at_most(std::uint64_t hi) const {
  // Only Uint passes, which by integer() covers every non-negative integer; a negative Int or any
  // Float, even 3.0, gives nothing.
  if (kind_ != Kind::Uint || uint_ > hi) return std::nullopt;
  return uint_;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  // The scan runs through all members without stopping, so a later duplicate wins, as it does in
  // to_json.
  for (const auto& [name, value] : members_) {
    if (name == key) found = &value;
  }
  return found;
}

bool JsonValue::has_duplicate_keys() const {
  // The views point into the keys of members_, which are unchanged during the call. For
  // {"a":1,"b":2,"a":3}, the third insert fails and the result is true.
  std::set<std::string_view> seen;
  for (const auto& member : members_) {
    if (!seen.insert(member.first).second) return true;
  }
  return false;
}

const char* JsonValue::type_description() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a boolean";
    case Kind::Int:
    case Kind::Uint:
      return "an integer";
    case Kind::Float:
      return "a floating-point number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

nlohmann::json JsonValue::to_json() const {
  switch (kind_) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return bool_;
    case Kind::Int:
      return int_;
    case Kind::Uint:
      return uint_;
    case Kind::Float:
      return float_;
    case Kind::String:
      return string_;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : items_) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [key, value] : members_) out[key] = value.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

// Builds a JsonValue through nlohmann's SAX interface, so duplicates and number forms survive.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JsonValue::null()); }
  bool boolean(bool val) override { return put(JsonValue::boolean(val)); }
  bool number_integer(number_integer_t val) override { return put(JsonValue::integer(val)); }
  bool number_unsigned(number_unsigned_t val) override {
    return put(JsonValue::unsigned_integer(val));
  }
  bool number_float(number_float_t val, const string_t&) override {
    return put(JsonValue::floating(val));
  }
  bool string(string_t& val) override { return put(JsonValue::string(std::move(val))); }
  // JSON text never yields binary values; returning false aborts the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(false); }
  // The key is parked on the innermost frame, which is an object here, and put consumes it with
  // the next value.
  bool key(string_t& val) override {
    stack_.back().pending_key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  // Empty when a parse error or the depth limit set failed_, or when no complete value reached the
  // root.
  std::optional<JsonValue> result() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Frame {
    bool is_array;
    std::vector<JsonValue> items;
    std::vector<JsonValue::Member> members;
    std::string pending_key;
  };

  // Refuses a container once kMaxJsonDepth are open, so 128 nested brackets are accepted and the
  // 129th stops the parse.
  bool open(bool is_array) {
    if (stack_.size() >= kMaxJsonDepth) {
      failed_ = true;
      return false;
    }
    stack_.push_back(Frame{is_array, {}, {}, {}});
    return true;
  }

  // With no open container, the value is the whole document.
  bool put(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.is_array) {
      top.items.push_back(std::move(value));
    } else {
      top.members.emplace_back(std::move(top.pending_key), std::move(value));
    }
    return true;
  }

  // The finished container becomes one value of its parent, or the root. For [[1]], the inner
  // close puts [1] into the outer frame, and the outer close sets root_ to [[1]].
  bool close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return put(frame.is_array ? JsonValue::array(std::move(frame.items))
                              : JsonValue::object(std::move(frame.members)));
  }

  std::vector<Frame> stack_;
  std::optional<JsonValue> root_;
  bool failed_ = false;
};

}  // namespace

std::optional<JsonValue> parse_json_strict(std::string_view text) {
  // nlohmann would skip a byte-order mark silently; settings files must not start with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;
  }
  // nlohmann takes a NUL byte for the end of the input, so text after one would go unread.
  // JSON allows no raw NUL anywhere, not even inside a string.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  // strict=true makes non-space text after the value an error, and the final false leaves comments
  // unaccepted.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::nullopt;
  return builder.result();
}

}  // namespace ov
