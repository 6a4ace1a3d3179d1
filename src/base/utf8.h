// UTF-8 decoding, one code point at a time: the one decoder behind the text quoting and escaping
// writers, the JSON reader and the WebSocket close reason check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspur {

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t Value = 0;
  std::size_t Size = 0;
  // False when the first byte starts no valid sequence; Value is then U+FFFD and Size 1, so every
  // byte of a broken sequence is reported on its own.
  bool Valid = false;
};

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the code point at the start of a non-empty text. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid.
inline DecodedRune decodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{kReplacementRune, 1, false};
  std::size_t size = 0;
  std::uint8_t lo = 0x80;  // allowed range of the second byte
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  if (text.size() < size) return invalid;
  if (byte(1) < lo || byte(1) > hi) return invalid;
  for (std::size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return invalid;
  }
  char32_t value = b0 & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return {value, size, true};
}

// The length of the well-formed sequence at the start of a non-empty text, or 0 when its first
// byte starts none.
inline std::size_t utf8Length(std::string_view text) {
  const DecodedRune r = decodeRune(text);
  return r.Valid ? r.Size : 0;
}

// Whether the whole text is well-formed UTF-8.
inline bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = utf8Length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

}  // namespace larkspur
