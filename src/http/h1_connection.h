// One HTTP/1.1 connection of the pool: carries one exchange at a time (the request head and body
// written, the answer read with the response reader) and watches itself while idle. Loop thread
// only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "h1/response_parser.h"
#include "loop/event_loop.h"
#include "net/conn.h"

namespace larkspur::http {

// One request as bytes. The views must stay valid until the exchange has ended.
struct H1Send {
  std::string_view Head;
  std::string_view Body;  // written after the head; empty: none
  bool ExpectContinue = false;
  bool HeadMethod = false;
  bool Close = false;  // the connection is closed after this exchange
};

// Why an exchange failed, as far as sending the request again is concerned.
struct H1Failure {
  Error Cause;
  bool NothingWritten = false;   // not one byte of the request went out
  bool NothingReceived = false;  // not one byte of an answer came in
  bool Reused = false;           // the connection had carried an exchange before this one
};

// Hears one exchange: the final head, body bytes, then done; or a failure at any point.
class H1Listener {
 public:
  virtual ~H1Listener() = default;
  virtual void onH1Head(const h1::ResponseHead& head) = 0;
  virtual void onH1Body(std::string_view bytes) = 0;
  virtual void onH1Done() = 0;
  virtual void onH1Error(H1Failure failure) = 0;
};

class H1Connection;

// The pool: hears when a connection is free again, before the listener hears how the exchange
// ended; `reusable` false means the connection must be closed (also for an idle one that the
// peer closed).
class H1Owner {
 public:
  virtual ~H1Owner() = default;
  virtual void onH1Free(H1Connection& connection, bool reusable) = 0;
};

struct H1Limits {
  std::chrono::milliseconds SilenceLimit{300'000};  // no byte of an answer for this long fails
  std::chrono::milliseconds ContinueWait{1'000};    // then the body goes out without "100"
};

// The error of an answer that brought no byte for `limit`, on either protocol:
// "http: no byte received for <limit>", as "300s" or, below whole seconds, "250ms".
Error silenceError(std::chrono::milliseconds limit);

class H1Connection final : public net::ConnWatcher {
 public:
  // Runs over `transport` on `loop`. `read_buffer` is shared by every connection of the loop:
  // answers are parsed as they arrive.
  H1Connection(loop::EventLoop& loop, std::unique_ptr<net::Transport> transport, H1Owner& owner,
               const H1Limits& limits, std::span<char> read_buffer);
  ~H1Connection() override;
  H1Connection(const H1Connection&) = delete;
  H1Connection& operator=(const H1Connection&) = delete;

  // Starts an exchange on an idle connection. The listener may hear of its end inside this call.
  void start(const H1Send& send, H1Listener* listener);
  // Stops all activity: no listener is called any more. The owner then destroys it.
  void retire();
  // Ends the exchange under way from its listener's side (an answer it will not read on), also
  // from inside its callbacks: the listener hears nothing more and the connection is not reused.
  void giveUp();
  bool retired() const { return state_ == State::Retired; }
  // Whether an idle connection can still carry a request, by a look at its socket (one syscall).
  bool stillOpen() { return !transport_->peekClosed(); }
  // Where the next request's head is written before start(), kept from request to request, so a
  // kept connection writes each head without a new buffer. Free while the connection is idle.
  std::string& headBuffer() { return head_buffer_; }

  void onConnReady(std::uint32_t events) override;

  std::uint64_t Id = 0;  // the owner's name for it

 private:
  enum class State { Idle, Busy, Retired };

  void writeSome();
  void readSome();
  // Feeds received bytes to the parser; false once the exchange has ended.
  bool consume(std::string_view bytes);
  void sendBodyNow();
  void armSilence();
  void onSilence();
  void onContinueWait();
  void cancelTimers();
  void finish(bool reusable);
  // `resendable`: a failure of the connection itself, not of the answer it carried.
  void failExchange(Error cause, bool resendable);
  void idleReadable();

  loop::EventLoop& loop_;
  std::unique_ptr<net::Transport> transport_;
  H1Owner& owner_;
  H1Limits limits_;
  std::span<char> buffer_;
  h1::ResponseParser parser_;
  State state_ = State::Idle;
  std::size_t exchanges_ = 0;

  std::string head_buffer_;

  // The current exchange.
  H1Listener* listener_ = nullptr;
  H1Send send_;
  std::size_t written_ = 0;      // bytes of head + body written
  bool holding_body_ = false;    // waiting for "100 Continue" before the body
  bool final_head_ = false;      // the final head arrived
  bool received_ = false;        // a byte of the answer arrived
  bool keep_open_ = true;        // nothing so far rules out reuse
  loop::TimePoint last_byte_{};  // of the answer, or the start of the exchange
  loop::TimerId silence_timer_ = 0;
  loop::TimerId continue_timer_ = 0;
};

}  // namespace larkspur::http
