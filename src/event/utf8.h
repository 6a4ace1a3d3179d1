// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace larkspur::event {

// The replacement character U+FFFD, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at p (with n >= 1 bytes available), or 0 when
// p[0] does not start one: stray continuation bytes, overlong forms, surrogates, code points past
// U+10FFFF and truncated sequences all count as ill-formed, one byte at a time.
inline bool isContinuation(unsigned char c) { return (c & 0xC0U) == 0x80; }

inline std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2 || c >= 0xF5) return 0;
  if (c < 0xE0) return n >= 2 && isContinuation(p[1]) ? 2 : 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  const std::size_t len = c < 0xF0 ? 3 : 4;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (n < len || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
  return len == 3 || isContinuation(p[3]) ? len : 0;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF, never a surrogate).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace larkspur::event
