#include "ws/client.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <sys/epoll.h>

#include "base/errno_text.h"
#include "base/system_random.h"
#include "net/socket_util.h"

namespace larkspur::ws {
namespace {

// Big enough that a burst of small events costs one read per many events.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr std::string_view kUnexpectedEof =
    "websocket: close 1006 (abnormal closure): unexpected EOF";

}  // namespace

Result<void> secureRandom(std::span<std::byte> out) {
  if (const int err = systemRandom(out); err != 0) {
    return fail("random source: " + errnoText(err));
  }
  return ok();
}

Connection::Connection(loop::EventLoop& loop, net::Connector& connector, Options options,
                       Listener& listener)
    : loop_(loop),
      connector_(connector),
      options_(std::move(options)),
      listener_(listener),
      buffer_(kReadChunk) {}

Connection::~Connection() { release(); }

void Connection::release() {
  if (open_timer_ != 0) loop_.cancel(std::exchange(open_timer_, 0));
  if (write_timer_ != 0) loop_.cancel(std::exchange(write_timer_, 0));
  if (transport_) {
    transport_->setWatcher(nullptr);
    transport_.reset();  // closes the socket, without a close frame
  }
}

void Connection::open(std::string_view url_text) {
  state_ = State::Dialing;
  // Failures before the dial are reported later in this turn, never inside this call.
  auto fail_later = [this](Error error) {
    loop_.defer(liveness_, [this, error = std::move(error)] { end(error); });
  };
  auto plan = planOpen(url_text, options_.ChooseProxy);
  if (!plan) return fail_later(plan.error());
  plan_ = std::move(*plan);

  std::array<std::byte, 16> random{};
  if (auto r = options_.Random(random); !r) return fail_later(r.error());
  key_ = makeKey(random);

  // The dial gets the whole opening limit; what it leaves is the upgrade's.
  const loop::TimePoint deadline = loop_.now() + options_.OpenTimeout;
  net::DialLimits limits;
  limits.Connect = options_.OpenTimeout;
  limits.TlsHandshake = options_.OpenTimeout;
  limits.ConnectAnswer = options_.OpenTimeout;
  limits.Overall = deadline;
  connector_.dial(
      plan_.Dial, limits,
      liveness_.bind([this, deadline](Result<std::unique_ptr<net::Transport>> transport) {
        if (state_ != State::Dialing) return;
        open_timer_ = loop_.schedule(deadline, [this] {
          open_timer_ = 0;
          onOpenTimeout();
        });
        onDialed(std::move(transport));
      }));
}

void Connection::onDialed(Result<std::unique_ptr<net::Transport>> transport) {
  if (!transport) return end(transport.error());
  transport_ = std::move(*transport);
  state_ = State::Upgrading;
  out_ = buildUpgradeRequest(plan_.RequestTarget, plan_.Host, key_);
  out_pos_ = 0;
  transport_->setWatcher(this);  // readiness comes later in this turn; the request goes out then
}

void Connection::onOpenTimeout() {
  if (state_ == State::Upgrading) {
    const bool writing = out_pos_ < out_.size();
    return end(net::ioFailure(writing ? "write" : "read", *transport_, net::kTimeoutText));
  }
  // The limit also ends the reading of a refusal's body: what came so far is kept.
  if (state_ == State::RefusalBody) {
    refusal_answer_->Body = std::move(refusal_->body());
    return end(refusal_error_, std::move(refusal_answer_));
  }
}

void Connection::onConnReady(std::uint32_t events) {
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) write_blocked_ = false;
  switch (state_) {
    case State::Upgrading:
      return upgradeStep();
    case State::RefusalBody:
      return refusalStep();
    case State::Open:
      if (out_pos_ < out_.size() && !flush()) return;
      return readStep();
    case State::Closing:
      static_cast<void>(flush());
      return;
    default:
      return;
  }
}

std::size_t Connection::fill(std::string_view eof_text) {
  const net::IoResult r = transport_->read(buffer_);
  if (r.Err) {
    end(*r.Err);
    return 0;
  }
  if (r.Eof) {
    end(Error{std::string(eof_text)});
    return 0;
  }
  if (r.WouldBlock || r.Bytes == 0) return 0;
  have_ = r.Bytes;
  pos_ = 0;
  return r.Bytes;
}

void Connection::upgradeStep() {
  if (!flush()) return;
  if (out_pos_ < out_.size()) return;  // the rest of the request goes out on the next readiness
  while (!head_parser_.done()) {
    if (pos_ == have_) {
      if (fill(got_any_ ? "unexpected EOF" : "EOF") == 0) return;
      got_any_ = true;
    }
    auto used = head_parser_.feed(std::string_view(buffer_.data() + pos_, have_ - pos_));
    if (!used) return end(used.error());
    pos_ += *used;
  }
  const ResponseHead& head = head_parser_.head();
  if (auto checked = checkUpgradeResponse(head, key_); !checked) {
    // Keep the start of the refusal's body for the caller to show.
    refusal_.emplace(head);
    refusal_answer_ = HttpAnswer{head.Status, {}};
    refusal_error_ = checked.error();
    state_ = State::RefusalBody;
    return refusalStep();
  }
  auto compression = checkCompression(head);
  if (!compression) return end(compression.error(), HttpAnswer{head.Status, {}});

  loop_.cancel(std::exchange(open_timer_, 0));
  decoder_ = FrameDecoder(*compression);
  state_ = State::Open;
  listener_.onOpened();
  readStep();  // frames may have come right behind the answer
}

void Connection::refusalStep() {
  for (;;) {
    pos_ += refusal_->feed(std::string_view(buffer_.data() + pos_, have_ - pos_));
    if (refusal_->done()) break;
    pos_ = have_;
    const net::IoResult r = transport_->read(buffer_);
    if (r.WouldBlock) return;
    if (r.Err || r.Eof || r.Bytes == 0) break;  // the body ends early; what came is kept
    have_ = r.Bytes;
    pos_ = 0;
  }
  refusal_answer_->Body = std::move(refusal_->body());
  end(refusal_error_, std::move(refusal_answer_));
}

void Connection::readStep() {
  if (yield_pending_) return;  // the next turn goes on where this one stopped
  if (loop_.turnNumber() != counted_turn_) {
    counted_turn_ = loop_.turnNumber();
    handed_out_ = 0;
    read_bytes_ = 0;
  }
  // A call of our own later in a turn that already had its batch waits for the next one.
  if (handed_out_ >= kMessagesPerTurn) return yieldTurn();
  bool drained = false;  // the last read left the socket empty
  while (drainBuffer(drained) && !drained) {
    if (read_bytes_ >= kBytesPerTurn) return yieldTurn();
    const std::size_t n = fill(kUnexpectedEof);
    if (n == 0) return;  // nothing more now, or ended
    read_bytes_ += n;
    transport_->quickAck();
    drained = n < buffer_.size();
  }
}

bool Connection::drainBuffer(bool drained) {
  while (pos_ < have_) {
    auto step = decoder_.feed(std::string_view(buffer_.data() + pos_, have_ - pos_));
    if (!step) {
      failDecoding(step.error());
      return false;
    }
    pos_ += step->Used;
    if (!step->Completed) continue;
    const Opcode op = step->Completed->Op;
    if (!handle(*step->Completed)) return false;
    const bool data = op == Opcode::Text || op == Opcode::Binary;
    if (data && (++handed_out_ >= kMessagesPerTurn || !more_now_) && (pos_ < have_ || !drained)) {
      yieldTurn();
      return false;
    }
  }
  return true;
}

void Connection::failDecoding(const Error& error) {
  if (const auto& due = decoder_.closeDue()) {
    std::string payload = closePayload(due->Code, due->Reason);
    payload.resize(std::min(payload.size(), kMaxControlPayload));
    return closeThenEnd(payload, error);
  }
  end(error);
}

void Connection::yieldTurn() {
  yield_pending_ = true;
  // Not later in this turn but in the next: epoll is asked first, so answers that came meanwhile
  // (the replies that free replay slots) are read before the next message.
  loop_.nextTurn(liveness_.bind([this] {
    yield_pending_ = false;
    if (state_ == State::Open) readStep();
  }));
}

bool Connection::handle(Incoming& incoming) {
  switch (incoming.Op) {
    case Opcode::Ping:
      sendControl(Opcode::Pong, incoming.Payload);
      return state_ == State::Open;
    case Opcode::Pong:
      return true;
    case Opcode::Close: {
      const std::string answer =
          incoming.Code == kCloseNoStatus ? std::string() : closePayload(incoming.Code, "");
      closeThenEnd(answer, Error{closeErrorText(incoming.Code, incoming.Payload)});
      return false;
    }
    default: {
      Message message{incoming.Op, std::move(incoming.Payload)};
      more_now_ = listener_.onMessage(message);
      decoder_.recycle(std::move(message.Payload));  // the next message is read into it
      return true;
    }
  }
}

void Connection::sendControl(Opcode op, std::string_view payload) {
  if (close_sent_) return;
  std::array<std::byte, 4> mask{};
  if (auto r = options_.Random(mask); !r) {
    if (op == Opcode::Pong) end(r.error());
    return;
  }
  if (op == Opcode::Close) close_sent_ = true;
  // What went out already is dropped, so the queue holds at most the frame on its way, one pong
  // and the close.
  if (waiting_pong_ != kNoPong) {
    waiting_pong_ = waiting_pong_ < out_pos_ ? kNoPong : waiting_pong_ - out_pos_;
  }
  out_.erase(0, out_pos_);
  out_pos_ = 0;
  if (op == Opcode::Pong) {
    // Only the latest ping needs an answer (RFC 6455, 5.5.3): a pong not begun yet gives way to
    // this one, so a flood of pings from a peer that reads nothing cannot pile pongs up.
    if (waiting_pong_ != kNoPong) out_.resize(waiting_pong_);
    waiting_pong_ = out_.size();
  }
  out_.append(encodeFrame(op, payload, mask));
  static_cast<void>(flush());
}

bool Connection::flush() {
  // After a write that would block, the next try waits until the socket takes bytes again.
  if (write_blocked_) return true;
  while (out_pos_ < out_.size()) {
    const net::IoResult r = transport_->write(std::string_view{out_}.substr(out_pos_));
    if (r.Err) {
      // A close answer that cannot be written changes nothing: the close error stands.
      if (state_ == State::Closing) {
        end(*ending_);
      } else {
        end(*r.Err);
      }
      return false;
    }
    if (r.WouldBlock) {
      write_blocked_ = true;
      if (state_ != State::Upgrading && write_timer_ == 0) {
        write_timer_ = loop_.schedule(loop_.now() + options_.ControlWriteTimeout, [this] {
          write_timer_ = 0;
          onWriteTimeout();
        });
      }
      return true;
    }
    out_pos_ += r.Bytes;
  }
  out_.clear();
  out_pos_ = 0;
  waiting_pong_ = kNoPong;
  if (write_timer_ != 0) loop_.cancel(std::exchange(write_timer_, 0));
  if (state_ == State::Closing) {
    end(*ending_);
    return false;
  }
  return true;
}

void Connection::onWriteTimeout() {
  if (state_ == State::Closing) return end(*ending_);
  // A frame cut short cannot be taken back, and nothing else may follow it on the wire; a
  // session that cannot answer pings is of no use either. End it, so that a new one starts.
  end(net::ioFailure("write", *transport_, net::kTimeoutText));
}

void Connection::closeThenEnd(std::string_view close_payload, Error error) {
  ending_ = std::move(error);
  state_ = State::Closing;
  // flush() ends the connection once the frame is out or its write failed; a frame still on its
  // way gets its write limit. Nothing queued (a close went out before): end.
  sendControl(Opcode::Close, close_payload);
  if (state_ == State::Closing && out_pos_ == out_.size()) end(*ending_);
}

void Connection::end(Error error, std::optional<HttpAnswer> answer) {
  state_ = State::Ended;
  release();
  listener_.onEnded(std::move(error), std::move(answer));
}

}  // namespace larkspur::ws
