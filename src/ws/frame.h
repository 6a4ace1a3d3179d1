// WebSocket framing without I/O: a decoder for the server's frames and an encoder for ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
inline constexpr int kCloseMessageTooBig = 1009;

// The largest payload of a close, ping or pong frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// The largest data message the client takes: webhook providers cap bodies near 25 MB, and
// base64 and JSON add about a third; anything near this is a broken or hostile relay. It bounds
// both the bytes on the wire and, for a compressed message, the inflated bytes.
inline constexpr std::size_t kMaxMessageSize = std::size_t{256} << 20;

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

// The close frame that a failed read calls for: code 1002 with the violations found, or 1009
// with "message too big".
struct CloseDue {
  int Code = 0;
  std::string Reason;
};

// The bytes of one data message as they arrive, handed out whole at its end. A size known in
// advance is reserved at once. Otherwise the string doubles as it fills, and once it is large
// the copy that doubling needs is spread over the appends that follow (two bytes moved for each
// byte appended, into the next string while the current one still takes the new bytes), so no
// append stops to copy everything gathered so far and the message ends up in one string, handed
// out without a copy.
class MessageBuffer {
 public:
  // `max_size` is the largest message: growing never reserves more, and while the bytes move,
  // the two strings together hold at most that much.
  explicit MessageBuffer(std::size_t max_size) : max_size_(max_size) {}

  // The whole message will be `size` bytes; call before the first append.
  void reserve(std::size_t size);
  void append(std::string_view bytes);
  std::size_t size() const { return bytes_.size(); }
  // The message so far; the buffer is empty afterwards.
  std::string take();
  // A string handed out by take() and done with: the next message is read into it, so messages
  // of a similar size take no new buffer. One larger than kKeptCapacity is let go.
  void giveBack(std::string spent);

  static constexpr std::size_t kKeptCapacity = std::size_t{64} << 10;

 private:
  void moveAhead(std::size_t amount);

  std::size_t max_size_;
  std::string bytes_;  // everything appended so far
  std::string next_;   // while growing: the larger string, holding the first moved_ bytes
  std::size_t moved_ = 0;
  bool growing_ = false;
  bool sized_ = false;  // reserved for a known size: never grows
};

// Decodes the server's side of a connection. Feed it bytes in any split; it stops right after
// each completed Incoming so the caller can answer a ping or close before going on. Once it has
// failed it keeps returning the same error.
class FrameDecoder {
 public:
  // `compression` is true when the opening accepted per-message compression: RSV1 is then allowed
  // and marks a compressed message. `max_message` bounds one data message: the payload lengths
  // of its frames as their headers announce them, and when compressed, the inflated bytes too.
  explicit FrameDecoder(bool compression = false, std::size_t max_message = kMaxMessageSize);
  ~FrameDecoder();
  FrameDecoder(FrameDecoder&& other) noexcept;
  FrameDecoder& operator=(FrameDecoder&& other) noexcept;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Consumes bytes up to the end of `bytes` or of the next Incoming, whichever comes first; a
  // compressed message inflates a bounded amount per call, so a call may also stop short to keep
  // its work small (call again with the rest). Errors: "websocket: " + the joined framing
  // violations (or "bad close code N", "invalid utf8 payload in close frame"), "websocket: read
  // limit exceeded", "websocket: message too big: over N bytes", or an inflate failure.
  Result<Step> feed(std::string_view bytes);
  // The payload of a data message that feed() handed out, once its reader is done with it
  // (MessageBuffer::giveBack).
  void recycle(std::string payload) { message_.giveBack(std::move(payload)); }

  // After a failed feed: the close frame that the failure calls for, or nullopt when none is due
  // (read limit, inflate failure).
  const std::optional<CloseDue>& closeDue() const { return close_due_; }

 private:
  enum class State { Header, Length, Payload };
  struct Inflater;  // zlib's state, frame.cpp only

  // Each private step that fails records the failure (error_, close_due_) before returning it.
  Error failed(Error error, std::optional<CloseDue> close = std::nullopt);
  Error failWith(std::string text, std::optional<CloseDue> close = std::nullopt);
  Error tooBig();
  // Copies header bytes from bytes[used...] until the current part is whole; true when it is.
  bool collectHeader(std::string_view bytes, std::size_t& used);
  // Reads the frame header (fixed part, then the length); true once the payload starts, false
  // when the bytes ran out first.
  Result<bool> readHeader(std::string_view bytes, std::size_t& used);
  Result<void> startFrame();
  Result<void> lengthComplete();
  Result<Step> frameComplete(std::size_t used);
  Result<void> startInflating();
  // Inflates from `input` until it is used up or `budget` output bytes are spent; how many input
  // bytes it took.
  Result<std::size_t> inflateSome(std::string_view input, std::size_t& budget);
  // One inflate call from the input zlib holds, at most `budget` bytes out, appended to the
  // message; zlib's return code.
  Result<int> inflateStep(std::size_t& budget);
  // Ends the compressed message's deflate stream.
  Result<void> finishInflating();

  bool compression_;
  std::size_t max_message_;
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
  MessageBuffer message_;
  std::uint64_t message_length_ = 0;  // the payload lengths of the message's frames so far
  std::unique_ptr<Inflater> inflater_;
  std::optional<Error> error_;
  std::optional<CloseDue> close_due_;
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

}  // namespace larkspur::ws
