/*
 * Renders text in double quotes by decoding one code point at a time and choosing between a copy
 * and an escape. Broken bytes are handled first, then the characters with short escapes, and what
 * remains is copied or written in hex depending on a search in a table of printable ranges.
 */
#include "base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/ascii.h"
#include "base/utf8.h"

namespace larkspur {
namespace {

// Both ends are inclusive.
struct RuneRange {
  char32_t Lo;
  char32_t Hi;
};

// The search in isPrintable needs the ranges in ascending order and without overlap.
constexpr auto kPrintable = std::to_array<RuneRange>({
#include "base/printable_ranges.inc"
});

// Writes the highest digit first and keeps leading zeros: 0x85 with four digits gives 0085.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // Finds the first range that starts after the rune, so only the one before it can hold the rune;
  // if there is none before, the rune lies below the whole table.
  const auto* it =
      std::upper_bound(kPrintable.begin(), kPrintable.end(), rune,
                       [](char32_t r, const RuneRange& range) { return r < range.Lo; });
  return it != kPrintable.begin() && rune <= std::prev(it)->Hi;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    const std::string_view bytes = text.substr(0, r.Size);
    text.remove_prefix(r.Size);
    if (!r.Valid) {
      out.append("\\x");
      appendHex(out, static_cast<std::uint8_t>(bytes[0]), 2);
      continue;
    }
    // Each continue goes on with the outer loop, skipping the printable check below.
    switch (r.Value) {
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '\a':
        out.append("\\a");
        continue;
      case '\b':
        out.append("\\b");
        continue;
      case '\f':
        out.append("\\f");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\v':
        out.append("\\v");
        continue;
      default:
        break;
    }
    if (isPrintable(r.Value)) {
      out.append(bytes);
    } else if (r.Value < 0x20 || r.Value == 0x7F) {
      out.append("\\x");
      appendHex(out, r.Value, 2);
    } else if (r.Value < 0x10000) {
      out.append("\\u");
      appendHex(out, r.Value, 4);
    } else {
      out.append("\\U");
      appendHex(out, r.Value, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace larkspur
