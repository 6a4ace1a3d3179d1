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

// An Authorization or Proxy-Authorization value for a user and password: "Basic " and the
// encoding of "user:password".
std::string basicCredentials(std::string_view user, std::string_view password);

}  // namespace larkspur
