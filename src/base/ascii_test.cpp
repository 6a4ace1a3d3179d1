#include "base/ascii.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(Ascii, FoldsAndLowersAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' and '`' are 0x40 and 0x60, '[' and '{' are 0x5B and 0x7B: 0x20 apart, just like the two
  // cases of a letter. Folding by that bit alone would make the pair equal, so the range check
  // matters.
  const Case cases[] = {
      {"Keep-Alive", "keep-alive", true},
      {"CLOSE", "close", true},
      {"", "", true},
      {"close", "closed", false},
      // The neighbours of the letter ranges do not fold.
      {"@[`{", "`{@[", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: bytes above 0x7F compare exactly
      {"x\xC3\xA9", "X\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Lowering both sides and comparing must agree with the fold, so the two functions cannot
    // drift apart.
    EXPECT_EQ(toLowerAscii(c.a) == toLowerAscii(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(toLowerAscii("Host.EXAMPLE\xC3\x89:80"), "host.example\xC3\x89:80");
}

TEST(Ascii, TrimsTheNamedBlankSet) {
  struct Case {
    std::string in;
    std::string http;   // trimmed of kHttpBlanks
    std::string space;  // trimmed of kAsciiSpace
  };
  // All-blank and empty inputs find no first byte to keep and come back as an empty view.
  const Case cases[] = {
      {" \tv a\t ", "v a", "v a"},
      {"\r\n v \v\f", "\r\n v \v\f", "v"},  // line and page breaks are not HTTP blanks
      {" \t ", "", ""},
      {"", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NO-BREAK SPACE stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAscii(c.in, kHttpBlanks), c.http) << testing::PrintToString(c.in);
    EXPECT_EQ(trimAscii(c.in, kAsciiSpace), c.space) << testing::PrintToString(c.in);
  }
}

TEST(Ascii, ListElementsAreTrimmedAndEmptyOnesKept) {
  struct Case {
    std::string list;
    char separator;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"gzip, chunked", ',', {"gzip", "chunked"}},
      {"a,,\t b ,", ',', {"a", "", "b", ""}},
      {"", ',', {""}},
      {"permessage-deflate; server_no_context_takeover ;x=1",
       ';',
       {"permessage-deflate", "server_no_context_takeover", "x=1"}},
      {"a\n, b", ',', {"a\n", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    const auto add = [&](std::string_view e) { got.emplace_back(e); };
    forEachListElement(c.list, add, c.separator);
    EXPECT_EQ(got, c.elements) << testing::PrintToString(c.list);
  }
}

TEST(Ascii, FindsListTokensWithoutRegardToCase) {
  struct Case {
    std::string list, token;
    bool found;
  };
  // Only commas split here, so "upgrade;q=1" is one element and does not equal "upgrade".
  const Case cases[] = {
      {"keep-alive, Upgrade", "upgrade", true},
      {"close", "close", true},
      {"\tCLOSE\t", "close", true},
      {"closed, x-close", "close", false},  // whole elements only
      {"upgrade;q=1", "upgrade", false},
      {"", "close", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasListToken(c.list, c.token), c.found) << c.list;
}

TEST(Ascii, ReadsHexDigitsAndTokenCharacters) {
  // Each range's ends and the bytes just outside them.
  struct Case {
    char c;
    int hex;  // -1: not a hex digit
    bool token;
  };
  const Case cases[] = {
      {'0', 0, true},    {'9', 9, true},      {'a', 10, true},     {'f', 15, true},
      {'A', 10, true},   {'F', 15, true},     {'/', -1, false},    {':', -1, false},
      {'g', -1, true},   {'G', -1, true},     {'`', -1, true},     {'@', -1, false},
      {'z', -1, true},   {'{', -1, false},    {'~', -1, true},     {'!', -1, true},
      {' ', -1, false},  {'"', -1, false},    {'(', -1, false},    {',', -1, false},
      {'\t', -1, false}, {'\x7f', -1, false}, {'\xe9', -1, false}, {'\0', -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexValue(c.c), c.hex) << static_cast<int>(c.c);
    EXPECT_EQ(isHexDigit(c.c), c.hex >= 0) << static_cast<int>(c.c);
    EXPECT_EQ(isTokenChar(c.c), c.token) << static_cast<int>(c.c);
  }
  EXPECT_EQ(kLowerHexDigits[hexValue('e')], 'e');
  EXPECT_EQ(kUpperHexDigits[hexValue('e')], 'E');
  // A token is one or more token characters.
  EXPECT_TRUE(isToken("X-Request-Id"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("X Id"));
  EXPECT_FALSE(isToken(std::string_view("X\0", 2)));
}

}  // namespace
}  // namespace larkspur
