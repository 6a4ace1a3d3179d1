#include "event/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace larkspur::event {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Table entries: 0..63 for alphabet characters; the flags below otherwise. Every flag has a bit
// in 0xC0 set, so one OR over a group tells whether the fast path applies.
constexpr std::uint8_t kSkip = 0x40;  // CR or LF
constexpr std::uint8_t kPad = 0x41;   // '='
constexpr std::uint8_t kBad = 0x80;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kBad;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  table['='] = kPad;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::string describe(unsigned char c) {
  char buf[32];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
  }
  return buf;
}

Failure badCharacter(const unsigned char* p, std::size_t i) {
  return fail("illegal base64 character " + describe(p[i]) + " at index " + std::to_string(i));
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out(n / 4 * 3 + 3, '\0');
  char* o = out.data();
  std::size_t w = 0;
  std::size_t i = 0;
  for (;;) {
    // Whole groups of four alphabet characters: the common case.
    while (i + 4 <= n) {
      const std::uint32_t a = kTable[p[i]];
      const std::uint32_t b = kTable[p[i + 1]];
      const std::uint32_t c = kTable[p[i + 2]];
      const std::uint32_t d = kTable[p[i + 3]];
      if (((a | b | c | d) & 0xC0U) != 0) break;
      const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
      o[w] = static_cast<char>(v >> 16);
      o[w + 1] = static_cast<char>(v >> 8);
      o[w + 2] = static_cast<char>(v);
      w += 3;
      i += 4;
    }
    // One group character by character: line breaks, padding, the end and faults.
    std::uint32_t acc = 0;
    int have = 0;
    while (have < 4) {
      if (i == n) {
        if (have == 0) {
          out.resize(w);
          return out;
        }
        return fail("base64 ends without its '=' padding");
      }
      const std::uint8_t t = kTable[p[i]];
      if (t == kSkip) {
        ++i;
        continue;
      }
      if (t == kBad) return badCharacter(p, i);
      if (t == kPad) {
        if (have < 2) return fail("misplaced base64 '=' at index " + std::to_string(i));
        ++i;
        auto skipBreaks = [&] {
          while (i < n && kTable[p[i]] == kSkip) ++i;
        };
        if (have == 2) {
          skipBreaks();
          if (i == n) return fail("base64 ends without its second '='");
          if (p[i] != '=') {
            return fail("expected base64 '=' at index " + std::to_string(i) + ", found " +
                        describe(p[i]));
          }
          ++i;
        }
        skipBreaks();
        if (i < n) {
          return fail("base64 data after the '=' padding at index " + std::to_string(i));
        }
        acc <<= 6 * static_cast<unsigned>(4 - have);
        o[w++] = static_cast<char>(acc >> 16);
        if (have == 3) o[w++] = static_cast<char>(acc >> 8);
        out.resize(w);
        return out;
      }
      acc = acc << 6 | t;
      ++have;
      ++i;
    }
    o[w] = static_cast<char>(acc >> 16);
    o[w + 1] = static_cast<char>(acc >> 8);
    o[w + 2] = static_cast<char>(acc);
    w += 3;
  }
}

void appendBase64(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  if (i < n) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = i + 1 < n ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
}

}  // namespace larkspur::event
