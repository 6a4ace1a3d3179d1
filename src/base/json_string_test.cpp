/*
 * Runs each input through all three escapings and compares the exact output, then checks once that
 * the quoted form wraps the same escaped text.
 */
#include "base/json_string.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

// The three escapings agree on everything but \b and \f, U+2028 and U+2029, and '<', '>', '&'.
TEST(JsonString, VariantsDifferOnlyWhereTheirReadersDo) {
  struct Case {
    std::string in, log_text, plain, html_safe;
  };
  // In the last row '<' is byte 16, the first of the third 8-byte word: only the HTML-safe scan
  // stops there, while the other two run on to the quote at byte 27, found by the bytewise tail.
  const Case cases[] = {
      {"a \x7f/", "a \x7f/", "a \x7f/", "a \x7f/"},
      {R"(q"b\)", R"(q\"b\\)", R"(q\"b\\)", R"(q\"b\\)"},
      {"\n\r\t", R"(\n\r\t)", R"(\n\r\t)", R"(\n\r\t)"},
      {std::string("\x00\x1f", 2), R"(\u0000\u001f)", R"(\u0000\u001f)", R"(\u0000\u001f)"},
      {"\b\f", R"(\u0008\u000c)", R"(\b\f)", R"(\b\f)"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)",
       R"(\u2028\u2029)"},
      {"<a&b>", "<a&b>", "<a&b>", R"(\u003ca\u0026b\u003e)"},
      {"\xc3\xa9\xe2\x82", "\xc3\xa9\\ufffd\\ufffd", "\xc3\xa9\\ufffd\\ufffd",
       "\xc3\xa9\\ufffd\\ufffd"},
      // Long plain runs around a special byte: the word-at-a-time scan must stop exactly there.
      {"0123456789abcdef<0123456789\"", R"(0123456789abcdef<0123456789\")",
       R"(0123456789abcdef<0123456789\")", R"(0123456789abcdef\u003c0123456789\")"},
  };
  for (const auto& c : cases) {
    const auto escaped = [&](JsonEscaping how) {
      std::string out;
      appendJsonEscaped(out, c.in, how);
      return out;
    };
    // PrintToString keeps control and broken UTF-8 bytes readable in a failure message.
    EXPECT_EQ(escaped(JsonEscaping::LogText), c.log_text) << testing::PrintToString(c.in);
    EXPECT_EQ(escaped(JsonEscaping::Plain), c.plain) << testing::PrintToString(c.in);
    EXPECT_EQ(escaped(JsonEscaping::HtmlSafe), c.html_safe) << testing::PrintToString(c.in);
  }
  // Starts non-empty, so the check also fails if the writer replaces existing text instead of
  // appending.
  std::string quoted = "x";
  appendJsonString(quoted, "<", JsonEscaping::HtmlSafe);
  EXPECT_EQ(quoted, R"(x"\u003c")");
}

}  // namespace
}  // namespace larkspur
