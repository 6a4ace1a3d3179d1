// Standard base64 encoding (RFC 4648 alphabet, "=" padding, no line breaks): Basic credentials,
// WebSocket keys and event bodies all use this one form.
#pragma once

#include <string>
#include <string_view>

namespace larkspur {

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// The encoding of `bytes`.
inline std::string base64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

}  // namespace larkspur
