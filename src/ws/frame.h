// WebSocket framing without I/O: a decoder for the server's frames and an encoder for ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Close codes the client itself uses.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;

// The largest payload of a close, ping or pong frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// One thing that came in, as the decoder completed it: a whole data message (fragments joined,
// inflated when it was compressed), or one control frame. For Close, Code and Payload (the
// reason) are split out; a close without a code has Code 1005 and an empty Payload.
struct Incoming {
  Opcode Op = Opcode::Text;
  std::string Payload;
  int Code = 0;
};

// What one call of FrameDecoder::feed did: how many bytes it used, and what it completed.
struct Step {
  std::size_t Used = 0;
  std::optional<Incoming> Completed;
};

// Decodes the server's side of a connection. Feed it bytes in any split; it stops right after
// each completed Incoming so the caller can answer a ping or close before going on. Once it has
// failed it keeps returning the same error.
class FrameDecoder {
 public:
  // `compression` is true when the opening accepted per-message compression: RSV1 is then allowed
  // and marks a compressed message.
  explicit FrameDecoder(bool compression = false);

  // Consumes bytes up to the end of `bytes` or of the next Incoming, whichever comes first. Errors:
  // "websocket: " + the joined framing violations (or "bad close code N", "invalid utf8 payload
  // in close frame"), "websocket: read limit exceeded", or an inflate failure.
  Result<Step> feed(std::string_view bytes);

  // After a failed feed: the reason for the close frame with code 1002 that the failure calls for,
  // or nullopt when none is due (read limit, inflate failure).
  const std::optional<std::string>& violation() const { return violation_; }

 private:
  enum class State { Header, Length, Payload };

  Result<Step> failWith(std::string text, bool send_close);
  // Copies header bytes from bytes[used...] until the current part is whole; true when it is.
  bool collectHeader(std::string_view bytes, std::size_t& used);
  // Reads the frame header (fixed part, then the length); true once the payload starts, false
  // when the bytes ran out first.
  Result<bool> readHeader(std::string_view bytes, std::size_t& used);
  Result<void> startFrame();
  Result<void> lengthComplete();
  Result<Step> frameComplete(std::size_t used);

  bool compression_;
  State state_ = State::Header;
  std::array<unsigned char, 10> header_{};  // two fixed bytes and the longest length
  std::size_t header_have_ = 0;
  std::size_t length_bytes_ = 0;
  bool fin_ = false;
  bool rsv1_ = false;
  Opcode op_ = Opcode::Text;
  std::uint64_t remaining_ = 0;
  std::string control_;
  bool message_open_ = false;
  bool message_compressed_ = false;
  Opcode message_op_ = Opcode::Text;
  std::string message_;
  std::int64_t message_length_ = 0;
  std::optional<Error> error_;
  std::optional<std::string> violation_;
};

// One client frame with FIN set, masked with `mask_key` as every client frame must be.
std::string encodeFrame(Opcode op, std::string_view payload, std::array<std::byte, 4> mask_key);

// A close frame's payload: the code in network byte order, then the reason.
std::string closePayload(int code, std::string_view reason);

// The read error for a close frame the server sent: "websocket: close 1000 (normal): bye",
// "websocket: close 1005 (no status)", "websocket: close 1012".
std::string closeErrorText(int code, std::string_view reason);

// Close codes a server may send: 1000-1003, 1007-1013 and 3000-4999.
bool acceptedCloseCode(int code);

// Inflates a message compressed with per-message deflate (no context takeover).
Result<std::string> inflateMessage(std::string_view compressed);

}  // namespace larkspur::ws
