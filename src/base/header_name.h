// The canonical form of a header name, written over the name itself, and the bytes a value may
// hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace larkspur {

// Upper case at the start and after each "-", lower case elsewhere; a name that is empty or holds
// a byte not allowed in a header name stays as it is. Same length, so no new buffer.
inline void canonicalizeHeaderName(char* name, std::size_t size) {
  if (!isToken(std::string_view(name, size))) return;
  bool upper = true;
  for (char* c = name; c != name + size; ++c) {
    if (upper && *c >= 'a' && *c <= 'z') {
      *c = static_cast<char>(*c - 'a' + 'A');
    } else if (!upper) {
      *c = toLowerAscii(*c);
    }
    upper = *c == '-';
  }
}

inline void canonicalizeHeaderName(std::string& name) {
  canonicalizeHeaderName(name.data(), name.size());
}

// Whether a header value may be sent: no control byte other than horizontal tab, and no DEL.
inline bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace larkspur
