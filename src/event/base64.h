// Standard base64 (RFC 4648 alphabet with "=" padding), as the event body travels in JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::event {

// Decodes standard base64 that must be padded with "=" to whole groups of four. Carriage returns
// and line feeds are skipped wherever they stand; spare bits of the last group are not examined.
// Errors name the character index and what was found there, e.g.
// "illegal base64 character '-' at index 2" or "base64 ends without its '=' padding".
Result<std::string> decodeBase64(std::string_view text);

// The same for the base64 text of a JSON string read where it stands: `json` begins just after
// the opening quote. When only base64 characters and "=" come before the closing quote, gives
// what decodeBase64 gives for them and sets `length` to their count; otherwise (an escape, any
// other byte, no closing quote) gives nullopt, and the string is to be read the usual way.
std::optional<Result<std::string>> decodeBase64InJson(std::string_view json, std::size_t& length);

}  // namespace larkspur::event
