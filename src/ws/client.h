// The WebSocket client driver: runs the opening handshake over a net::Stream, then reads whole
// messages while answering pings and closes by itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/dial.h"
#include "net/stream.h"
#include "url/url.h"
#include "ws/frame.h"

namespace larkspur::ws {

// Everything of the opening must finish within this time, the upgrade answer included.
inline constexpr std::chrono::seconds kOpenTimeout{45};
// The write limit for the pong and close frames the client sends.
inline constexpr std::chrono::seconds kControlWriteTimeout{1};

// Opens the transport under the WebSocket (TCP, proxy tunnel, TLS) before `deadline`.
using DialFunction =
    std::function<Result<std::unique_ptr<net::Stream>>(const url::Url&, net::Deadline)>;
// Fills the span with random bytes: the handshake key and the frame masks.
using RandomFunction = std::function<Result<void>(std::span<std::byte>)>;
using NowFunction = std::function<net::Deadline()>;

// OpenSSL's RAND_bytes. Error: "random source: RAND_bytes failed".
Result<void> secureRandom(std::span<std::byte> out);

// The outside world as the client sees it; tests replace each part.
struct Options {
  DialFunction Dial = net::dialTransport;
  RandomFunction Random = secureRandom;
  NowFunction Now = net::Clock::now;
};

// The HTTP answer that came with a failed opening: its status and at most the first 1024 bytes of
// its body.
struct HttpAnswer {
  int Status = 0;
  std::string Body;
};

// One whole data message (fragments joined).
struct Message {
  Opcode Op = Opcode::Text;
  std::string Payload;
};

// An open WebSocket connection. Reading and the control-frame answers happen in the caller's
// thread; one thread at a time.
class Connection {
 public:
  // Takes over an opened stream; `buffered` holds bytes that arrived behind the upgrade answer.
  Connection(std::unique_ptr<net::Stream> stream, std::string buffered, bool compression,
             RandomFunction random, NowFunction now);

  // The next whole message. Answers a ping with a pong; answers a close with a close of the same
  // code and fails with its close error; on a framing violation sends a close with code 1002 and
  // the violation text, on a message over the size limit one with code 1009. Errors: the close
  // error ("websocket: close 1000 (normal): bye"), "websocket: close 1006 (abnormal closure):
  // unexpected EOF", the decoder's errors, or the stream's own error. Once failed, it returns the
  // same error again.
  Result<Message> readMessage();

  // Closes the network connection at once, without a close frame.
  void close();

 private:
  Result<Message> failRead(Error error);
  // Answers a control frame; gives the message for a data event, nullopt to read on, or the
  // error that ends reading.
  Result<std::optional<Message>> handle(Incoming& event);
  Result<void> writeControl(Opcode op, std::string_view payload);

  std::unique_ptr<net::Stream> stream_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::vector<char> chunk_;
  FrameDecoder decoder_;
  RandomFunction random_;
  NowFunction now_;
  bool close_sent_ = false;
  bool write_stalled_ = false;  // a control frame write timed out, perhaps half written
  std::optional<Error> error_;
};

// The outcome of opening: a connection, or the error with the server's answer when the server
// refused the upgrade.
struct OpenResult {
  std::optional<Connection> Conn;
  Error Err;
  std::optional<HttpAnswer> Answer;

  explicit operator bool() const { return Conn.has_value(); }
};

// Runs the opening handshake over an opened stream: writes the upgrade request, reads the answer
// and checks it, all before `deadline`, which is lifted on success. On refusal it keeps up to
// 1024 body bytes and closes the stream. Errors: "websocket: bad handshake" and
// "websocket: invalid compression negotiation" (both with the answer), the answer parser's
// texts, "EOF" / "unexpected EOF" when the stream ends before the answer head does, or the
// stream's own error.
OpenResult handshake(std::unique_ptr<net::Stream> stream, std::string_view request_target,
                     std::string_view host, std::string_view key, net::Deadline deadline,
                     const Options& options);

}  // namespace larkspur::ws
