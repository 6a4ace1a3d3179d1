// Writing JSON strings the way the history printout shows them.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::event {

// Appends text as a quoted JSON string. '"' and '\' get a backslash; \b \f \n \r \t stand for
// their control characters and the other ones below 0x20 become \u00xx (lower-case hex); '<', '>'
// and '&' become \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029 (so the
// text is safe inside HTML and JavaScript); every byte that is not part of well-formed UTF-8
// becomes \ufffd. Everything else, DEL and non-ASCII included, is copied.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace larkspur::event
