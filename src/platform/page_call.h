// One page-to-shell command call as the window shell delivers it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_value.h"
#include "platform/window.h"

namespace ov {

using Bytes = std::vector<std::uint8_t>;
using Header = std::pair<std::string, std::string>;

// A command's answer: JSON text (already serialised, so each command keeps its own key order)
// or raw bytes.
struct Reply {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  std::string json = "null";
  Bytes bytes;

  static Reply null() { return Reply{}; }
  static Reply json_text(std::string text) { return Reply{Kind::Json, std::move(text), {}}; }
  static Reply raw(Bytes data) { return Reply{Kind::Bytes, {}, std::move(data)}; }
};

// Answers one call, from any thread. Only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Reply reply) = 0;
  virtual void reject(std::string error_text) = 0;
};

struct PageCall {
  std::string name;
  std::variant<JsonValue, Bytes> payload;
  std::vector<Header> headers;
  WindowPtr window;
  std::shared_ptr<Responder> responder;

  bool has_raw_payload() const { return payload.index() == 1; }
};

}  // namespace ov
