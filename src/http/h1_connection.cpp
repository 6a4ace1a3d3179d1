/*
 * Runs one HTTP/1.1 exchange at a time over a non-blocking transport. start() writes what the
 * socket takes, and readiness events then resume the writing and the reading; received bytes go
 * through the parser to the listener. finish(), failExchange() and giveUp() each leave the Busy
 * state and drop the listener before telling the owner, so code that called into them must check
 * the state, or return at once, before it goes on.
 */
#include "http/h1_connection.h"

#include <array>
#include <string>
#include <utility>

#include <sys/epoll.h>

namespace larkspur::http {

// Whole seconds print as seconds: 2000 gives "2s", while 1500 gives "1500ms".
Error silenceError(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return Error{"http: no byte received for " + (count % 1000 == 0
                                                    ? std::to_string(count / 1000) + "s"
                                                    : std::to_string(count) + "ms")};
}

H1Connection::H1Connection(loop::EventLoop& loop, std::unique_ptr<net::Transport> transport,
                           H1Owner& owner, const H1Limits& limits, std::span<char> read_buffer)
    : loop_(loop),
      transport_(std::move(transport)),
      owner_(owner),
      limits_(limits),
      buffer_(read_buffer) {
  transport_->setWatcher(this);
}

// The timer callbacks capture this, so none may outlive the connection.
H1Connection::~H1Connection() { cancelTimers(); }

void H1Connection::start(const H1Send& send, H1Listener* listener) {
  state_ = State::Busy;
  ++exchanges_;
  listener_ = listener;
  send_ = send;
  written_ = 0;
  holding_body_ = send.ExpectContinue && !send.Body.empty();
  final_head_ = false;
  received_ = false;
  keep_open_ = !send.Close;
  // Set before armSilence(), which counts its deadline from here.
  last_byte_ = loop_.now();
  h1::ParserOptions options;
  options.HeadRequest = send.HeadMethod;
  parser_.reset(options);
  armSilence();
  writeSome();
}

void H1Connection::retire() {
  state_ = State::Retired;
  listener_ = nullptr;
  cancelTimers();
}

// Leaving Busy is what stops consume() when a listener calls this from inside its callback.
void H1Connection::giveUp() {
  if (state_ != State::Busy) return;
  listener_ = nullptr;
  state_ = State::Idle;
  owner_.onH1Free(*this, false);
}

void H1Connection::onConnReady(std::uint32_t events) {
  if (state_ == State::Retired) return;
  if (state_ == State::Idle) return idleReadable();
  if ((events & EPOLLOUT) != 0) {
    writeSome();
    // A failed write has already ended the exchange, so there is nothing left to read for.
    if (state_ != State::Busy) return;
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readSome();
}

void H1Connection::writeSome() {
  const std::size_t head_size = send_.Head.size();
  while (state_ == State::Busy && !final_head_) {
    // With a head of 120 bytes and a body of 30, the limit is 120 while the body is held and 150
    // otherwise; at 130 written, the next write starts at body byte 10.
    const std::size_t limit = holding_body_ ? head_size : head_size + send_.Body.size();
    if (written_ >= limit) break;
    std::array<std::string_view, 2> parts;
    std::size_t count = 0;
    if (written_ < head_size) {
      parts[count++] = send_.Head.substr(written_);
      if (!holding_body_ && !send_.Body.empty()) parts[count++] = send_.Body;
    } else {
      parts[count++] = send_.Body.substr(written_ - head_size);
    }
    const net::IoResult r =
        transport_->writev(std::span<const std::string_view>(parts.data(), count));
    if (r.Err) return failExchange(*r.Err, true);
    // written_ keeps the place, and the next EPOLLOUT carries on from it.
    if (r.WouldBlock) return;
    written_ += r.Bytes;
  }
  // The wait for "100" starts only once the whole head is out.
  if (state_ == State::Busy && holding_body_ && written_ == head_size && continue_timer_ == 0 &&
      !final_head_) {
    continue_timer_ =
        loop_.schedule(loop_.now() + limits_.ContinueWait, [this] { onContinueWait(); });
  }
}

void H1Connection::sendBodyNow() {
  holding_body_ = false;
  if (continue_timer_ != 0) {
    loop_.cancel(continue_timer_);
    continue_timer_ = 0;
  }
  writeSome();
}

void H1Connection::onContinueWait() {
  // This timer has fired, so its id is cleared before sendBodyNow() could cancel it.
  continue_timer_ = 0;
  if (state_ == State::Busy && holding_body_ && !final_head_) sendBodyNow();
}

void H1Connection::readSome() {
  for (;;) {
    const net::IoResult r = transport_->read(buffer_);
    if (r.Err) return failExchange(*r.Err, true);
    if (r.WouldBlock) return;
    if (r.Eof) {
      // The parser decides whether the answer may end with the stream; if not, this is a failure
      // of the connection.
      auto finished = parser_.finish();
      if (!finished) return failExchange(finished.error(), true);
      return finish(false);  // a body that ran until the close
    }
    if (r.Bytes == 0) return;
    received_ = true;
    last_byte_ = loop_.now();
    if (!consume(std::string_view(buffer_.data(), r.Bytes))) return;
    // A read that leaves room in the buffer is taken to have drained the socket, which saves
    // another call.
    if (r.Bytes < buffer_.size()) return;
  }
}

bool H1Connection::consume(std::string_view bytes) {
  while (state_ == State::Busy) {  // a listener may give up from inside its callback
    auto step = parser_.feed(bytes);
    if (!step) {
      failExchange(step.error(), false);
      return false;
    }
    // Dropped before the event is handled, so that at Done whatever remains is surplus after the
    // answer, and that rules out reuse.
    bytes.remove_prefix(step->Consumed);
    switch (step->What) {
      case h1::ResponseParser::Event::NeedMore:
        return true;
      case h1::ResponseParser::Event::Head:
        // Interim heads never reach the listener; a 100 only releases a held body.
        if (parser_.interim()) {
          if (parser_.head().Status == 100 && holding_body_) {
            sendBodyNow();
            if (state_ != State::Busy) return false;
          }
          continue;
        }
        final_head_ = true;
        // An answer before the whole body went out: the rest of the body is never sent, so
        // the connection cannot carry another request.
        if (holding_body_ || written_ < send_.Head.size() + send_.Body.size()) keep_open_ = false;
        listener_->onH1Head(parser_.head());
        continue;
      case h1::ResponseParser::Event::Body:
        listener_->onH1Body(step->Data);
        continue;
      case h1::ResponseParser::Event::Done:
        finish(keep_open_ && bytes.empty() && parser_.keepAlive());
        return false;
    }
  }
  return false;
}

void H1Connection::armSilence() {
  // finish() leaves this timer running, so a kept connection's next exchange may find it armed;
  // onSilence() then measures from the new last_byte_.
  if (silence_timer_ != 0) return;
  silence_timer_ = loop_.schedule(last_byte_ + limits_.SilenceLimit, [this] { onSilence(); });
}

// Re-armed lazily: an exchange that keeps receiving costs no timer work per read.
void H1Connection::onSilence() {
  silence_timer_ = 0;
  if (state_ != State::Busy) return;
  // With a limit of 300s, armed at 0 and the last byte at 100, it fires at 300, finds 200s of
  // silence and re-arms for 400.
  if (loop_.now() - last_byte_ >= limits_.SilenceLimit) {
    return failExchange(silenceError(limits_.SilenceLimit), false);
  }
  armSilence();
}

void H1Connection::cancelTimers() {
  if (silence_timer_ != 0) loop_.cancel(silence_timer_);
  if (continue_timer_ != 0) loop_.cancel(continue_timer_);
  silence_timer_ = 0;
  continue_timer_ = 0;
}

// A connection whose peer has closed is never offered again, whatever the answer said: its
// end of stream may have come in the same segment as the answer's last bytes.
void H1Connection::finish(bool reusable) {
  reusable = reusable && !transport_->peerClosed();
  // A leftover timer would keep writeSome() from arming one for the next exchange and could
  // release its body too early.
  if (continue_timer_ != 0) {
    loop_.cancel(continue_timer_);
    continue_timer_ = 0;
  }
  // Taken into a local first, because a start() from within onH1Free() sets listener_ anew.
  H1Listener* listener = std::exchange(listener_, nullptr);
  state_ = State::Idle;
  owner_.onH1Free(*this, reusable);  // may start the next exchange here, or retire us
  listener->onH1Done();
}

void H1Connection::failExchange(Error cause, bool resendable) {
  // Built before the owner is told, as a new exchange would reset these fields. A reset after 80
  // bytes written and none received gives NothingWritten false and NothingReceived true; a parse
  // error or silence gives false for both. start() has already counted this exchange, hence the
  // comparison with 1.
  H1Failure failure{std::move(cause), resendable && written_ == 0, resendable && !received_,
                    exchanges_ > 1};
  H1Listener* listener = std::exchange(listener_, nullptr);
  state_ = State::Idle;
  owner_.onH1Free(*this, false);
  listener->onH1Error(std::move(failure));
}

// An idle connection hears nothing but a close, or bytes nobody asked for: either way it is done.
void H1Connection::idleReadable() {
  const net::IoResult r = transport_->read(buffer_);
  // A wakeup with nothing to read leaves the connection idle.
  if (r.WouldBlock && !r.Err && !r.Eof) return;
  owner_.onH1Free(*this, false);
}

}  // namespace larkspur::http
