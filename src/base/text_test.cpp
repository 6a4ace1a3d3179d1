#include "base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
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
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace larkspur
