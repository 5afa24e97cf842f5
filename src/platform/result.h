// Value-or-error-text, the shape every fallible shell operation returns.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ov {

// The failure text carried by Result; fail() builds it.
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class Result {
 public:
  // These implicit constructors let a function return either a plain T or fail(...). Index 0 of
  // the variant holds the value and index 1 the error.
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Calling value() on an error, or error() on a success, makes std::get throw
  // std::bad_variant_access.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace ov
