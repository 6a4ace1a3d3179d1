#include "base/json_string.h"

#include <cstddef>
#include <cstdint>

#include "base/ascii.h"
#include "base/scan.h"
#include "base/utf8.h"

namespace larkspur {
namespace {

template <JsonEscaping How>
constexpr bool needsWork(unsigned char c) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
  return How == JsonEscaping::HtmlSafe && (c == '<' || c == '>' || c == '&');
}

template <JsonEscaping How>
constexpr std::uint64_t needsWorkWords(std::uint64_t v) {
  std::uint64_t m = detail::controlBytes(v) | (v & detail::kHighBits) | detail::equalBytes(v, '"') |
                    detail::equalBytes(v, '\\');
  if constexpr (How == JsonEscaping::HtmlSafe) {
    m |= detail::equalBytes(v, '<') | detail::equalBytes(v, '>') | detail::equalBytes(v, '&');
  }
  return m;
}

void appendByteEscape(std::string& out, unsigned char c) {
  out.append("\\u00");
  out.push_back(kLowerHexDigits[c >> 4]);
  out.push_back(kLowerHexDigits[c & 0xFU]);
}

// A code point at or above U+0080: copied, or "\ufffd" for a broken byte, or escaped when it is a
// line or paragraph separator outside log text. Returns the bytes it took.
template <JsonEscaping How>
std::size_t appendNonAscii(std::string& out, std::string_view rest) {
  const DecodedRune r = decodeRune(rest);
  if (!r.Valid) {
    out.append("\\ufffd");
  } else if (How != JsonEscaping::LogText && (r.Value == 0x2028 || r.Value == 0x2029)) {
    out.append(r.Value == 0x2028 ? "\\u2028" : "\\u2029");
  } else {
    out.append(rest.data(), r.Size);
  }
  return r.Size;
}

// An ASCII byte that the scan stopped at.
template <JsonEscaping How>
void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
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
    case '\b':
    case '\f':
      if (How == JsonEscaping::LogText) {
        appendByteEscape(out, c);
      } else {
        out.append(c == '\b' ? "\\b" : "\\f");
      }
      break;
    default:  // the other control characters; '<', '>' and '&' when HTML-safe
      appendByteEscape(out, c);
      break;
  }
}

// Plain runs are found a word at a time, as the history writer did before it was merged here:
// BM_PrintHistory1000 (bench/event_bench.cpp) prints about 1.5 GB/s with it. Non-ASCII bytes
// always go through the one UTF-8 decoder.
template <JsonEscaping How>
void appendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = detail::scanUntil(p, i, n, needsWorkWords<How>, needsWork<How>);
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) return;
    if (p[i] >= 0x80) {
      i += appendNonAscii<How>(out, text.substr(i));
    } else {
      appendAsciiEscape<How>(out, p[i]);
      ++i;
    }
  }
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text, JsonEscaping how) {
  switch (how) {
    case JsonEscaping::LogText:
      return appendEscaped<JsonEscaping::LogText>(out, text);
    case JsonEscaping::Plain:
      return appendEscaped<JsonEscaping::Plain>(out, text);
    case JsonEscaping::HtmlSafe:
      return appendEscaped<JsonEscaping::HtmlSafe>(out, text);
  }
}

void appendJsonString(std::string& out, std::string_view text, JsonEscaping how) {
  out.push_back('"');
  appendJsonEscaped(out, text, how);
  out.push_back('"');
}

}  // namespace larkspur
