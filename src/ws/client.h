// The WebSocket client driver on the event loop: dials, runs the opening handshake, then hands
// out whole messages while answering pings and closes by itself. The frame decoder and the
// handshake checks it drives are sans-I/O; this file only moves bytes. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "proxy/chooser.h"
#include "ws/frame.h"
#include "ws/handshake.h"
#include "ws/open.h"

namespace larkspur::ws {

// Everything of the opening must finish within this time: lookup, connect, proxy, TLS, the
// upgrade request and its answer.
inline constexpr std::chrono::seconds kOpenTimeout{45};
// The write limit of the pong and close frames the client sends: from the first write that
// could not go out at once until everything queued is out. A pong that misses it ends the
// session, since part of it may be on the wire already.
inline constexpr std::chrono::seconds kControlWriteTimeout{1};
// Whole messages handed out per turn of the loop at most; the rest waits for the next turn, so
// that answers to replays and new requests interleave with a burst of events, and a burst waits
// as bytes in the socket rather than as requests in memory.
inline constexpr std::size_t kMessagesPerTurn = 32;
// Bytes read from the socket per turn at most, whatever they hold: a flood of pings or a large
// message streaming in cannot hold off timers (a pong's write limit among them) and answers.
inline constexpr std::size_t kBytesPerTurn = std::size_t{1} << 20;

// Fills the span with random bytes: the handshake key and the frame masks.
using RandomFunction = std::function<Result<void>(std::span<std::byte>)>;
// The system's secure random source (getrandom). Error: "random source: <errno text>".
Result<void> secureRandom(std::span<std::byte> out);

// The outside world as the client sees it, beside the connector it dials through; tests replace
// each part.
struct Options {
  proxy::Chooser ChooseProxy;  // unset: every connection goes direct
  RandomFunction Random = secureRandom;
  std::chrono::milliseconds OpenTimeout = kOpenTimeout;
  std::chrono::milliseconds ControlWriteTimeout = kControlWriteTimeout;
};

// The HTTP answer that came with a refused opening: its status and at most the first 1024 bytes
// of its body.
struct HttpAnswer {
  int Status = 0;
  std::string Body;
};

// One whole data message (fragments joined, inflated when compressed).
struct Message {
  Opcode Op = Opcode::Text;
  std::string Payload;
};

// Hears one connection. Nothing is heard inside Connection's own calls, and nothing after
// onEnded or after the connection was closed or destroyed.
class Listener {
 public:
  virtual ~Listener() = default;
  // The upgrade was accepted; messages may follow.
  virtual void onOpened() = 0;
  // Returns whether to go on with the next message in this turn; false leaves the rest to the
  // next turn, so that the readiness that came meanwhile (answers, freeing replay slots) is
  // served first.
  // The message's bytes are the connection's again once the call has returned.
  virtual bool onMessage(const Message& message) = 0;
  // Once, last: the opening failed (with the server's answer when it refused the upgrade), or
  // the open connection ended. The network connection is closed already.
  virtual void onEnded(Error error, std::optional<HttpAnswer> answer) = 0;
};

// Destroy a connection only outside its listener's calls (loop::EventLoop::deleteSoon): the
// driver may still be on the stack when a callback returns.
class Connection final : public net::ConnWatcher {
 public:
  // `connector` (the loop's Dialer in the program) opens the transport as the plan says.
  Connection(loop::EventLoop& loop, net::Connector& connector, Options options, Listener& listener);
  ~Connection() override;  // closes at once, without a close frame
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the opening of `url_text` under the opening limit. Errors reach onEnded: those of
  // planOpen (nothing dialed), the random source's, the dial's own texts, "websocket: bad
  // handshake" and "websocket: invalid compression negotiation" (with the answer), the answer
  // reader's texts, "EOF" / "unexpected EOF" when the stream ends before the answer head does,
  // "read tcp <local>-><remote>: i/o timeout" when the limit passes during the upgrade.
  void open(std::string_view url_text);

  // Errors of the open connection, reported through onEnded: the close error ("websocket: close
  // 1000 (normal): bye"), "websocket: close 1006 (abnormal closure): unexpected EOF", the
  // decoder's errors (after a close frame with the code they call for), a failed pong's write
  // error, "write tcp <local>-><remote>: i/o timeout" when a pong or close misses its write
  // limit, the transport's read error.

  void onConnReady(std::uint32_t events) override;

  // Bytes of control frames waiting to go out (tests and benchmarks: at most the frame on its
  // way, one pong and a close).
  std::size_t queuedBytes() const { return out_.size() - out_pos_; }

 private:
  enum class State { Idle, Dialing, Upgrading, RefusalBody, Open, Closing, Ended };

  void onDialed(Result<std::unique_ptr<net::Transport>> transport);
  void onOpenTimeout();
  void upgradeStep();
  void refusalStep();
  void readStep();
  // Hands out what the buffer holds; false when reading must stop (ended, closing, yielding).
  bool drainBuffer(bool drained);
  // Ends after a decoding failure, with the close frame it calls for first.
  void failDecoding(const Error& error);
  // Leaves the rest of the reading to the next turn.
  void yieldTurn();
  // A control frame or a message from the decoder; false when reading must stop.
  bool handle(Incoming& incoming);
  // Queues a control frame, a pong in place of one still waiting; the write limit starts if it
  // cannot go out at once.
  void sendControl(Opcode op, std::string_view payload);
  // Writes what is queued; false when the connection ended.
  bool flush();
  void onWriteTimeout();
  // Sends a close frame and ends with `error` once it is out, failed, or its write limit passed.
  void closeThenEnd(std::string_view close_payload, Error error);
  // Fills the buffer from the transport: bytes read, 0 for nothing now; ends on EOF or error.
  std::size_t fill(std::string_view eof_text);
  void end(Error error, std::optional<HttpAnswer> answer = std::nullopt);
  void release();

  loop::EventLoop& loop_;
  net::Connector& connector_;
  Options options_;
  Listener& listener_;
  State state_ = State::Idle;

  OpenPlan plan_;
  std::string key_;
  std::unique_ptr<net::Transport> transport_;
  loop::TimerId open_timer_ = 0;

  std::vector<char> buffer_;
  std::size_t have_ = 0;  // bytes of buffer_ filled
  std::size_t pos_ = 0;   // bytes of buffer_ used
  bool got_any_ = false;  // a byte of the answer arrived
  ResponseHeadParser head_parser_;
  std::optional<BodyReader> refusal_;
  std::optional<HttpAnswer> refusal_answer_;
  Error refusal_error_;

  FrameDecoder decoder_;
  bool yield_pending_ = false;
  bool more_now_ = true;            // the listener's answer to the last message
  std::uint64_t counted_turn_ = 0;  // the turn (its number) that the two counts below are for
  std::size_t handed_out_ = 0;      // messages handed out in that turn
  std::size_t read_bytes_ = 0;      // bytes read in that turn

  static constexpr std::size_t kNoPong = SIZE_MAX;
  std::string out_;  // control frames not written yet, from out_pos_ on
  std::size_t out_pos_ = 0;
  std::size_t waiting_pong_ = kNoPong;  // where in out_ a pong not begun yet starts
  bool write_blocked_ = false;          // the last write would block: wait for EPOLLOUT
  loop::TimerId write_timer_ = 0;
  bool close_sent_ = false;
  std::optional<Error> ending_;  // the error to end with once the close frame is out
  loop::Liveness liveness_;      // last: deferred work checks it
};

}  // namespace larkspur::ws
