#include "base/quote.h"

#include <string_view>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace larkspur {
namespace {

TEST(Quote, EscapesLikeTheErrorTextsNeed) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {" info", R"(" info")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes outside valid UTF-8, one escape each: stray, truncated, surrogate, overlong, too big.
      {"\xff", R"("\xff")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable non-ASCII stays as it is, including a validly encoded U+FFFD.
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd<&>",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd<&>\""},
      // Non-printable code points: C1 control, no-break space, format characters, separators,
      // private use, a supplementary format character and a non-character.
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xee\x80\x80", R"("\u200b\u2028\ufeff\ue000")"},
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(DecodeRune, ReportsSizeAndValidity) {
  struct Case {
    std::string_view in;
    char32_t value;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\xe2\x28\xa1", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const DecodedRune r = decodeRune(c.in);
    EXPECT_EQ(r.Value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.Size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.Valid, c.valid) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace larkspur
