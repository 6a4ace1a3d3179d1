// Moves bytes between an H2Core and its net::Conn. All protocol decisions live in the core; this
// file only reads until the socket is drained, writes what the core produced, keeps what the
// socket did not take, and decides when the connection is over.
#include "http/h2_session.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "http/h2_core.h"
#include "loop/liveness.h"

namespace larkspur::http {
namespace {

constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Output produced ahead of the socket, so a large request body is never buffered whole.
constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;
constexpr std::uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kReadEvents = EPOLLIN | kHangUpEvents;
constexpr const char* kClosedByClient = "http2: connection closed by client";

}  // namespace

class H2Session::Impl {
 public:
  Impl(H2Session& session, std::unique_ptr<net::Conn> conn, H2Owner& owner)
      : self_(session), conn_(std::move(conn)), owner_(owner) {}

  void start() {
    conn_->setOwner(&self_);
    // Bytes may have arrived before we owned the connection, and their edge went elsewhere.
    kick(EPOLLIN);
  }

  bool acceptsStreams() const { return !ended_ && core_.acceptsStreams(); }
  std::size_t activeStreams() const { return core_.activeStreams(); }
  std::optional<std::size_t> streamLimit() const {
    if (ended_) return 0;
    return core_.streamLimit();
  }

  void submit(const H2Request& request, H2Handler* handler) {
    auto id = core_.submit(request, handler);
    if (!id) {
      // Never processed, so the caller may send it elsewhere. Reported from the deferred work,
      // not from inside this call, and at the latest just before the owner hears that the
      // session closed, so a handler never outlives its session's report.
      refused_.push_back(Refusal{handler, std::move(id.error())});
      loop().defer(liveness_, [this] { reportRefusals(); });
      return;
    }
    kick(0);
  }

  void cancel(H2Handler* handler) {
    std::erase_if(refused_, [handler](const Refusal& r) { return r.Handler == handler; });
    // The RST_STREAM goes out, and the freed slot is announced, from the loop.
    if (core_.cancel(handler)) kick(0);
  }

  loop::EventLoop& loop() const { return conn_->loop(); }

  void close() {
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

  void drive(std::uint32_t events) {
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

 private:
  // A request refused by submit() whose report is still to come.
  struct Refusal {
    H2Handler* Handler;
    Error Cause;
  };

  // The refusals waiting now, each reported once, in order. A handler may submit or cancel from
  // inside its report; what it adds waits for its own deferred report.
  void reportRefusals() {
    for (std::size_t left = refused_.size(); left > 0 && !refused_.empty(); --left) {
      Refusal r = std::move(refused_.front());
      refused_.erase(refused_.begin());
      r.Handler->onH2Error(r.Cause, true);
    }
  }

  // Runs drive() soon from the loop instead of inside the caller's stack.
  void kick(std::uint32_t events) {
    if (ended_) return;
    const bool deferred = kick_events_ != 0;
    kick_events_ |= events | EPOLLOUT;
    if (deferred) return;
    loop().defer(liveness_, [this] { drive(std::exchange(kick_events_, 0)); });
  }

  void readAll(bool to_the_end) {
    while (!ended_) {
      const net::IoResult r = conn_->read(std::span<char>(read_buf_));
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

  void flush() {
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

  std::string_view pending() const { return std::string_view{out_}.substr(out_pos_); }

  // One write of what is pending; false when the socket took no more (or failed).
  bool writeOut() {
    const net::IoResult r = conn_->write(pending());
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
  void settle() {
    if (ended_) return;
    if (core_.finished() || core_.connectionError()) {
      end(core_.connectionError().value_or(Error{"http2: connection closed"}));
      return;
    }
    if (core_.takeRoomChanged()) owner_.onH2Available(self_);
  }

  // Every active stream gets `error`; the owner hears onH2Closed from the deferred work, after
  // any refusal still waiting, so it may destroy the session there.
  void end(const Error& error) {
    if (ended_) return;
    ended_ = true;
    if (!write_blocked_ && out_pos_ < out_.size()) {
      conn_->write(pending());  // a last GOAWAY, if it fits
    }
    ::shutdown(conn_->fd(), SHUT_RDWR);
    core_.fail(error);
    loop().defer(liveness_, [this] {
      reportRefusals();
      owner_.onH2Closed(self_);
    });
  }

  H2Session& self_;
  std::unique_ptr<net::Conn> conn_;
  H2Owner& owner_;
  H2Core core_;
  std::array<char, kReadChunk> read_buf_{};
  std::string out_;  // produced, not yet written from out_pos_ on
  std::size_t out_pos_ = 0;
  bool write_blocked_ = false;  // wait for EPOLLOUT before writing again
  bool busy_ = false;           // the core may be on the stack
  bool ended_ = false;
  std::uint32_t kick_events_ = 0;  // a deferred drive() is pending with these events
  std::vector<Refusal> refused_;
  loop::Liveness liveness_;
};

H2Session::H2Session(std::unique_ptr<net::Conn> conn, H2Owner& owner)
    : impl_(std::make_unique<Impl>(*this, std::move(conn), owner)) {
  impl_->start();
}

H2Session::~H2Session() = default;

bool H2Session::acceptsStreams() const { return impl_->acceptsStreams(); }

std::size_t H2Session::activeStreams() const { return impl_->activeStreams(); }

std::optional<std::size_t> H2Session::streamLimit() const { return impl_->streamLimit(); }

void H2Session::submit(const H2Request& request, H2Handler* handler) {
  impl_->submit(request, handler);
}

void H2Session::cancel(H2Handler* handler) { impl_->cancel(handler); }

loop::EventLoop& H2Session::loop() const { return impl_->loop(); }

void H2Session::close() { impl_->close(); }

void H2Session::onConnReady(std::uint32_t events) { impl_->drive(events); }

}  // namespace larkspur::http
