// SHA-1 (RFC 3174), for the one digest the WebSocket opening needs: the Sec-WebSocket-Accept
// value. Written here rather than taken from OpenSSL because OpenSSL's first digest sets up its
// provider machinery, which keeps about 2.4 MiB resident for the rest of the run; a plain ws://
// subscription otherwise never touches OpenSSL. Not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace larkspur {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace larkspur
