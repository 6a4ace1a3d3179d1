// The canonical form of a header name, written over the name itself.
#pragma once

#include <algorithm>
#include <string>

#include "base/ascii.h"

namespace larkspur {

// Upper case at the start and after each "-", lower case elsewhere; a name that is empty or holds
// a byte not allowed in a header name stays as it is. Same length, so no new buffer.
inline void canonicalizeHeaderName(std::string& name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return;
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = toLowerAscii(c);
    }
    upper = c == '-';
  }
}

}  // namespace larkspur
