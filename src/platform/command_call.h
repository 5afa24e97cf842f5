// A page call being taken apart into a command's declared inputs. Takers throw InputError at
// the first input that fails; the dispatcher turns it into the call's rejection.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/page_call.h"
#include "platform/result.h"

namespace ov {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command body gives back: a reply or an error string.
using CommandResult = Result<Reply>;

inline CommandResult reply_null() { return Reply::null(); }

class CommandCall {
 public:
  CommandCall(App& app, PageCall& call) : app_(app), call_(call) {}

  App& app() const { return app_; }
  const std::string& name() const { return call_.name; }
  const PageCall& raw() const { return call_; }
  Window& window() const;

  // Page arguments. Each throws InputError with the invocation's own texts.
  std::string string_arg(std::string_view key) const;
  bool bool_arg(std::string_view key) const;
  std::uint64_t u64_arg(std::string_view key) const;
  // Optional: a missing key and null both give nothing.
  std::optional<JsonValue> optional_arg(std::string_view key) const;
  std::optional<bool> optional_bool_arg(std::string_view key) const;
  // A required record argument, handed to `read` which returns the record or throws
  // RecordError with the reason.
  const JsonValue& required_value(std::string_view key) const;
  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;

  // A shared state object under its state name.
  template <class T>
  T& state(std::string_view key) const {
    auto object = app_.state().try_get<T>();
    if (!object) {
      throw InputError("state not managed for field `" + std::string(key) + "` on command `" +
                       call_.name + "`. You must call `.manage()` before using this command");
    }
    return *object;
  }

 private:
  const JsonValue* lookup(std::string_view key) const;

  App& app_;
  PageCall& call_;
};

// Thrown by record readers (DialogOpts, OpenArgs); the taker adds the key and command.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ov
