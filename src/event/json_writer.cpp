/*
 * Appends a quoted JSON string by copying the longest stretch that needs no change, dealing with
 * the one character that stopped it, and repeating until the text ends. The scan tests words and
 * single bytes, so plain text is copied in bulk.
 */
#include "event/json_writer.h"

#include <cstddef>
#include <cstdint>

#include "event/scan.h"
#include "event/utf8.h"

namespace larkspur::event {
namespace {

bool needsWork(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Must flag the same bytes as needsWork, or the output would depend on which test met a byte.
std::uint64_t needsWorkWords(std::uint64_t v) {
  return detail::controlBytes(v) | (v & detail::kHighBits) | detail::equalBytes(v, '"') |
         detail::equalBytes(v, '\\') | detail::equalBytes(v, '<') | detail::equalBytes(v, '>') |
         detail::equalBytes(v, '&');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = detail::scanUntil(p, i, n, needsWorkWords, needsWork);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = utf8Length(p + i, n - i);
      if (len == 0) {
        out.append("\\ufffd");
        // Only one byte is passed, so a valid sequence right after a stray byte survives.
        ++i;
      } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                 (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, differing only in the last byte.
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control characters, '<', '>' and '&'
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xFU]);
        break;
    }
  }
  out.push_back('"');
}

}  // namespace larkspur::event
