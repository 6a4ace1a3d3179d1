// Moves bytes between an H2Core and its net::Transport. All protocol decisions live in the core;
// this file only reads until the transport is drained, writes what the core produced, keeps what
// the transport did not take, and decides when the connection is over.
#include "http/h2_session.h"

#include <span>
#include <string_view>
#include <utility>

#include <sys/epoll.h>

namespace larkspur::http {
namespace {

// Output produced ahead of the transport, so a large request body is never buffered whole.
constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;
constexpr std::uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kReadEvents = EPOLLIN | kHangUpEvents;
constexpr const char* kClosedByClient = "http2: connection closed by client";

}  // namespace

H2Session::H2Session(loop::EventLoop& loop, std::unique_ptr<net::Transport> transport,
                     H2Owner& owner, const H2Options& options)
    : loop_(loop), transport_(std::move(transport)), owner_(owner), core_(options) {
  transport_->setWatcher(this);
  // Bytes may have arrived before we owned the connection, and their edge went elsewhere.
  kick(EPOLLIN);
}

std::optional<std::size_t> H2Session::streamLimit() const {
  if (ended_) return 0;
  return core_.streamLimit();
}

void H2Session::submit(const H2Request& request, H2Listener* listener) {
  auto id = core_.submit(request, listener);
  if (!id) {
    // Never processed, so the caller may send it elsewhere. Reported from the deferred work,
    // not from inside this call, and at the latest just before the owner hears that the
    // session closed, so a listener never outlives its session's report.
    refused_.push_back(Refusal{listener, std::move(id.error())});
    loop_.defer(liveness_, [this] { reportRefusals(); });
  }
  // The stream's frames go out from the loop; after a refusal the core may have stopped taking
  // streams (its ids ran out), which the owner hears from there.
  kick(0);
}

void H2Session::cancel(H2Listener* listener) {
  std::erase_if(refused_, [listener](const Refusal& r) { return r.Listener == listener; });
  // The RST_STREAM goes out, and the freed slot is announced, from the loop.
  if (core_.cancel(listener)) kick(0);
}

void H2Session::close() {
  if (ended_) return;
  if (busy_) {
    // Called from a stream's callback while the core is working: end at once, so no stream
    // hears more; the GOAWAY cannot be produced from inside the core.
    end(Error{kClosedByClient});
    return;
  }
  busy_ = true;
  core_.goAway();
  flush();
  busy_ = false;
  end(Error{kClosedByClient});
}

void H2Session::onConnReady(std::uint32_t events) { drive(events); }

void H2Session::drive(std::uint32_t events) {
  if (ended_) return;
  busy_ = true;
  if ((events & EPOLLOUT) != 0) write_blocked_ = false;
  // After a hang-up, read on to the end even past a short read, so the server's last bytes
  // and its close are seen before any write can fail.
  if ((events & kReadEvents) != 0) readAll((events & kHangUpEvents) != 0);
  if (!ended_) flush();
  busy_ = false;
  settle();
}

// The refusals waiting now, each reported once, in order. A listener may submit or cancel from
// inside its report; what it adds waits for its own deferred report.
void H2Session::reportRefusals() {
  for (std::size_t left = refused_.size(); left > 0 && !refused_.empty(); --left) {
    Refusal r = std::move(refused_.front());
    refused_.erase(refused_.begin());
    r.Listener->onH2Error(r.Cause, true);
  }
}

// Runs drive() soon from the loop instead of inside the caller's stack.
void H2Session::kick(std::uint32_t events) {
  if (ended_) return;
  const bool deferred = kick_events_ != 0;
  kick_events_ |= events | EPOLLOUT;
  if (deferred) return;
  loop_.defer(liveness_, [this] { drive(std::exchange(kick_events_, 0)); });
}

void H2Session::readAll(bool to_the_end) {
  while (!ended_) {
    const net::IoResult r = transport_->read(std::span<char>(read_buf_));
    if (r.Bytes > 0) {
      auto received = core_.receive(std::string_view(read_buf_.data(), r.Bytes));
      if (!received) {
        end(received.error());
        return;
      }
    }
    if (r.Err) {
      end(*r.Err);
      return;
    }
    if (r.Eof) {
      end(Error{"http2: server closed the connection"});
      return;
    }
    if (r.WouldBlock || (r.Bytes < read_buf_.size() && !to_the_end)) return;
  }
}

void H2Session::flush() {
  while (!write_blocked_ && !ended_) {
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = 0;
      core_.produce(out_, kWriteChunk);
      if (out_.empty()) return;
    }
    if (!writeOut()) return;
  }
}

// One write of what is pending; false when the transport took no more (or failed).
bool H2Session::writeOut() {
  const net::IoResult r = transport_->write(pending());
  out_pos_ += r.Bytes;
  if (r.Err) {
    end(*r.Err);
    return false;
  }
  if (r.WouldBlock) {
    write_blocked_ = true;
    return false;
  }
  return true;
}

// After a turn, with the core off the stack: the end of the connection, or a change in the
// room for streams.
void H2Session::settle() {
  if (ended_) return;
  if (core_.finished() || core_.connectionError()) {
    end(core_.connectionError().value_or(Error{"http2: connection closed"}));
    return;
  }
  if (core_.takeRoomChanged()) owner_.onH2Available(*this);
}

// Every active stream gets `error`; the owner hears onH2Closed from the deferred work, after
// any refusal still waiting, so it may destroy the session there.
void H2Session::end(const Error& error) {
  if (ended_) return;
  ended_ = true;
  if (!write_blocked_ && out_pos_ < out_.size()) {
    transport_->write(pending());  // a last GOAWAY, if it fits
  }
  transport_->shutdown();
  core_.fail(error);
  loop_.defer(liveness_, [this] {
    reportRefusals();
    owner_.onH2Closed(*this);
  });
}

}  // namespace larkspur::http
