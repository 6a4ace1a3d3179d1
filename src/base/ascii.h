// ASCII-only text helpers for protocol elements (header names and values, schemes, host names,
// list tokens, hexadecimal digits). Bytes above 0x7F are never folded or trimmed: they compare and
// stay as they are.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace larkspur {

// The blanks an HTTP field value may carry around it and between list elements.
inline constexpr std::string_view kHttpBlanks = " \t";
// The C locale's white space: the HTTP blanks plus the line and page breaks. Environment values
// such as NO_PROXY entries are trimmed of these.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The digits of hexadecimal numbers as written out, in lower and in upper case.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Whether c may stand in an HTTP token (a method, a header field name): letters, digits and
// !#$%&'*+-.^_`|~. A table, since every byte of every header name of every request is looked up.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();
constexpr bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }
// A token: one or more token characters (a method, a header name).
constexpr bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLowerAscii(c);
  return out;
}

// Equal when only the case of ASCII letters differs.
constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// The text without the leading and trailing bytes found in `blanks`.
constexpr std::string_view trimAscii(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Calls `each` with every element of a list split at `separator`, trimmed of the HTTP blanks.
// Empty elements are passed too ("a,,b" gives "a", "", "b"; "" gives one empty element), so a
// caller can refuse them.
template <class F>
void forEachListElement(std::string_view list, F each, char separator = ',') {
  for (;;) {
    const auto at = list.find(separator);
    each(trimAscii(list.substr(0, at), kHttpBlanks));
    if (at == std::string_view::npos) return;
    list.remove_prefix(at + 1);
  }
}

// Whether a comma-separated field value holds `token`, compared without regard to ASCII case.
inline bool hasListToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachListElement(
      list, [&](std::string_view element) { found = found || equalFoldAscii(element, token); });
  return found;
}

}  // namespace larkspur
