// Standard base64 (RFC 4648 alphabet with "=" padding), as the event body travels in JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::event {

// Decodes standard base64 that must be padded with "=" to whole groups of four. Carriage returns
// and line feeds are skipped wherever they stand; spare bits of the last group are not examined.
// Errors name the character index and what was found there, e.g.
// "illegal base64 character '-' at index 2" or "base64 ends without its '=' padding".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace larkspur::event
