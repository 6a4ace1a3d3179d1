#include "base/text.h"

#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace larkspur {
namespace {

TEST(TrimUnicodeSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  forbidden\n", "forbidden"},
      {"\t\v\f\r a b \xC2\x85", "a b"},            // ends in NEXT LINE
      {"\xC2\xA0x\xE2\x80\x80\xE3\x80\x80", "x"},  // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE
      {"", ""},
      {" \n ", ""},
      {" x\xFF ", "x\xFF"},       // a broken byte is kept and stops the trim
      {"\xE2\x80 ", "\xE2\x80"},  // a truncated sequence is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xbc", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},
      {"\x80", false},  // stray continuation
      {"\xc3\x28", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    // The first sequence's length: all of a one-sequence text, or 0 where it is broken.
    if (!c.text.empty() && c.text != "plain") {
      EXPECT_EQ(utf8Length(c.text), c.valid ? c.text.size() : 0) << testing::PrintToString(c.text);
    }
  }
}

}  // namespace
}  // namespace larkspur
