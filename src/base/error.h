// Failures as values: the exact user-visible text, plus wrap() to add one word of context.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace larkspur {

// An error is its text, exactly as a user or peer will see it.
struct [[nodiscard]] Error {
  std::string Text;
};

// Prefixes the caller's own context word: wrap("dial", e) gives "dial: <e.Text>".
inline Error wrap(std::string_view context, const Error& inner) {
  std::string text;
  text.reserve(context.size() + 2 + inner.Text.size());
  text.append(context).append(": ").append(inner.Text);
  return Error{std::move(text)};
}

}  // namespace larkspur
