/*
 * Turns a page call's JSON payload into typed command arguments, throwing InputError at the first
 * input that fails. Every argument reader goes through lookup, which refuses a raw-bytes payload
 * and a payload that is not an object before it looks up the key. Required readers add a
 * missing-key error on top of that. Optional readers treat a missing key and a JSON null the same
 * way, as absent.
 */
#include "platform/command_call.h"

namespace ov {

// A call from a webview that is not a window has no window, and that refuses the command.
Window& CommandCall::window() const {
  if (!call_.window) throw InputError("current webview is not a window");
  return *call_.window;
}

const JsonValue* CommandCall::lookup(std::string_view key) const {
  if (call_.has_raw_payload()) {
    throw InputError("command " + call_.name + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  // A payload that is not raw is taken as its JsonValue alternative.
  const auto& args = std::get<JsonValue>(call_.payload);
  if (!args.is_object()) {
    // invalid never returns, so the find below runs only on an object.
    invalid(key, std::string("expected an object of arguments, found ") + args.type_description());
  }
  // Null when the object has no such key; callers choose whether that is an error.
  return args.find(key);
}

void CommandCall::invalid(std::string_view key, std::string_view reason) const {
  throw InputError("invalid args `" + std::string(key) + "` for command `" + call_.name +
                   "`: " + std::string(reason));
}

const JsonValue& CommandCall::required_value(std::string_view key) const {
  const JsonValue* value = lookup(key);
  if (!value) {
    throw InputError("command " + call_.name + " missing required key " + std::string(key));
  }
  return *value;
}

std::string CommandCall::string_arg(std::string_view key) const {
  const JsonValue& value = required_value(key);
  if (!value.is_string()) {
    invalid(key, std::string("invalid type: ") + value.type_description() + ", expected a string");
  }
  return value.as_string();
}

bool CommandCall::bool_arg(std::string_view key) const {
  const JsonValue& value = required_value(key);
  if (!value.is_bool()) {
    invalid(key, std::string("invalid type: ") + value.type_description() + ", expected a boolean");
  }
  return value.as_bool();
}

std::uint64_t CommandCall::u64_arg(std::string_view key) const {
  const JsonValue& value = required_value(key);
  // Only the Uint kind passes, so a value of any other kind is refused here.
  if (value.kind() != JsonValue::Kind::Uint) {
    invalid(key, std::string("invalid type: ") + value.type_description() +
                     ", expected an unsigned 64-bit integer");
  }
  return value.as_uint();
}

std::optional<JsonValue> CommandCall::optional_arg(std::string_view key) const {
  const JsonValue* value = lookup(key);
  // {"flag": null} and {} both give nothing, so a page can send null to leave an option out.
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

std::optional<bool> CommandCall::optional_bool_arg(std::string_view key) const {
  auto value = optional_arg(key);
  if (!value) return std::nullopt;
  if (!value->is_bool()) {
    invalid(key,
            std::string("invalid type: ") + value->type_description() + ", expected a boolean");
  }
  return value->as_bool();
}

}  // namespace ov
