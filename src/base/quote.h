// Double-quoted rendering of arbitrary text for error messages (the %q of the error texts).
#pragma once

#include <string>
#include <string_view>

namespace larkspur {

// Returns text in double quotes. Printable characters are copied; `"` and `\` get a backslash;
// \a \b \f \n \r \t \v use their letter; other control bytes and DEL become \xhh; other
// non-printable code points become \uhhhh or \Uhhhhhhhh; each byte outside valid UTF-8 becomes
// \xhh. Hex digits are lower case. Example: quote("a\"\xff") == R"("a\"\xff")".
std::string quote(std::string_view text);

// Whether quote() copies the code point as it is: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool isPrintable(char32_t rune);

}  // namespace larkspur
