// Result<T>: a value or an Error, shaped like std::expected (which g++ 12 offers only in C++23).
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace larkspur {

// Builds the failure side of a Result: `return fail("bad handshake");` or `return fail(err);`.
struct Failure {
  Error Err;
};
inline Failure fail(Error error) { return Failure{std::move(error)}; }
inline Failure fail(std::string text) { return Failure{Error{std::move(text)}}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose, so a function can `return value;` or `return fail(...);`.
  // NOLINTBEGIN(google-explicit-constructor)
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure.Err)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // NOLINTEND(google-explicit-constructor)

  bool hasValue() const { return v_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& value() & {
    assert(hasValue());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(hasValue());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(hasValue());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!hasValue());
    return std::get<1>(v_);
  }
  Error& error() {
    assert(!hasValue());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // Implicit on purpose, as above.
  // NOLINTBEGIN(google-explicit-constructor)
  Result(Failure failure) : error_(std::move(failure.Err)), ok_(false) {}
  Result(Error error) : error_(std::move(error)), ok_(false) {}
  // NOLINTEND(google-explicit-constructor)

  bool hasValue() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

inline Result<void> ok() { return {}; }

}  // namespace larkspur
