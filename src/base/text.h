// Unicode space trimming, for texts a server answered that are shown to the user.
// (Protocol elements are trimmed of ASCII blanks only: see base/ascii.h.)
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace larkspur {

// Unicode white space: the ASCII blanks, NEL, NO-BREAK SPACE and the White_Space separators.
constexpr bool isUnicodeSpace(char32_t r) {
  return (r >= '\t' && r <= '\r') || r == ' ' || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The text without leading and trailing Unicode white space. A broken UTF-8 byte is not space,
// so trimming stops there.
inline std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    if (!r.Valid || !isUnicodeSpace(r.Value)) break;
    text.remove_prefix(r.Size);
  }
  while (!text.empty()) {
    // Find where the last code point starts: at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    for (int back = 0;
         back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++back) {
      --start;
    }
    const DecodedRune r = decodeRune(text.substr(start));
    if (!r.Valid || start + r.Size != text.size() || !isUnicodeSpace(r.Value)) break;
    text.remove_suffix(r.Size);
  }
  return text;
}

}  // namespace larkspur
