// The WebSocket opening handshake without I/O: the upgrade request, reading the server's answer
// head and refusal body, and the checks that accept or refuse the upgrade.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/headers.h"
#include "base/result.h"
#include "h1/response_parser.h"

namespace larkspur::ws {

// The most bytes of a refusing answer's body that are kept.
inline constexpr std::size_t kMaxRefusalBody = 1024;

// The most bytes an answer head may take before it is refused as unreadable.
inline constexpr std::size_t kMaxResponseHead = std::size_t{64} * 1024;

// The Sec-WebSocket-Key for 16 random bytes: their base64 form, 24 characters.
std::string makeKey(const std::array<std::byte, 16>& random);

// The Sec-WebSocket-Accept value a server must send for `key`: base64(SHA-1(key + GUID)).
std::string acceptKey(std::string_view key);

// The upgrade request: GET of `request_target` (escaped path plus "?query"), Host as written in
// the URL, our User-Agent, then the WebSocket headers and X-Larkspur-Client in byte order of
// their names, each line ending in CR LF, and an empty line.
std::string buildUpgradeRequest(std::string_view request_target, std::string_view host,
                                std::string_view key);

// The head of the server's answer, as the HTTP/1 reader gives it.
using ResponseHead = h1::ResponseHead;

// Reads an answer head fed in any split, with the client's one HTTP/1 reader. Lines may end in LF
// or CR LF; folded lines are joined. An interim (1xx) head is taken as the answer.
class ResponseHeadParser {
 public:
  // Consumes bytes up to the end of the head and returns how many it used. Errors:
  // `malformed HTTP response "<line>"`, `malformed HTTP version "<v>"`,
  // `malformed HTTP status code "<c>"`, `malformed MIME header line: <line>`,
  // "response head too large".
  Result<std::size_t> feed(std::string_view bytes);
  bool done() const { return done_; }
  const ResponseHead& head() const { return parser_.head(); }

 private:
  h1::ResponseParser parser_{{.MaxHead = kMaxResponseHead, .HeadOnly = true}};
  bool done_ = false;
};

// Keeps the first bytes of a refusing answer's body. The body ends as its head says: not at all
// for 1xx, 204 and 304, after Content-Length bytes, at the end of the chunks, or else at end of
// stream. Malformed framing ends it where the damage starts.
class BodyReader {
 public:
  explicit BodyReader(const ResponseHead& head, std::size_t limit = kMaxRefusalBody);

  // Consumes body bytes; returns how many it used.
  std::size_t feed(std::string_view bytes);
  // True once the body ended or the limit is reached: no more bytes are wanted.
  bool done() const { return done_; }
  std::string& body() { return body_; }

 private:
  void keep(std::string_view bytes);

  h1::ResponseParser parser_;
  std::size_t limit_;
  bool done_ = false;
  std::string body_;
};

// The four checks: status exactly 101, Upgrade holds "websocket", Connection holds "upgrade"
// (comma-separated tokens, case ignored), and Sec-WebSocket-Accept matches `key` byte for byte.
// Error: "websocket: bad handshake".
Result<void> checkUpgradeResponse(const ResponseHead& head, std::string_view key);

// Whether an accepted answer switched on per-message compression: only with both
// server_no_context_takeover and client_no_context_takeover. Error:
// "websocket: invalid compression negotiation".
Result<bool> checkCompression(const ResponseHead& head);

}  // namespace larkspur::ws
