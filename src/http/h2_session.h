// One HTTP/2 connection (an H2Core over a net::Transport): many replays multiplexed as streams.
// Loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/h2_core.h"
#include "http/h2_stream.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/conn.h"

namespace larkspur::http {

class H2Session;

// The pool: hears when a session has room again and when it is gone.
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  // The room for streams changed: one ended (perhaps the last), the server told its limit, it
  // sent GOAWAY, or the stream ids ran out.
  virtual void onH2Available(H2Session& session) = 0;
  // The connection is gone (closed, failed, or GOAWAY with nothing left active). Every stream
  // and every refused request already had its error; the owner lets the session go with
  // loop::EventLoop::deleteSoon() (or destroys it once this has returned), and submits nothing
  // more to it.
  virtual void onH2Closed(H2Session& session) = 0;
};

class H2Session final : public net::ConnWatcher {
 public:
  // Takes a connection whose TLS handshake selected "h2"; sends the preface and settings.
  H2Session(loop::EventLoop& loop, std::unique_ptr<net::Transport> transport, H2Owner& owner,
            const H2Options& options = {});
  ~H2Session() override = default;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Open, no GOAWAY received, and below the server's concurrent stream limit (1 until the
  // server's first SETTINGS frame).
  bool acceptsStreams() const { return !ended_ && core_.acceptsStreams(); }
  std::size_t activeStreams() const { return core_.activeStreams(); }
  // The streams the server takes at once; none until its first SETTINGS frame, 0 once the
  // session takes no new ones.
  std::optional<std::size_t> streamLimit() const;

  // Starts a stream; its events go to `listener`, which must live until done or error (or until
  // it cancels). Events never come from inside submit(): a session that is closed or going away
  // reports the request as a retryable error from the loop's deferred work, before its owner
  // hears onH2Closed.
  void submit(const H2Request& request, H2Listener* listener);

  // Gives up the stream of `listener`: the server is sent RST_STREAM (CANCEL) and the listener
  // hears nothing more from this session, not even an error, so it reports its own outcome. Also
  // withdraws a refusal that submit() has not delivered yet. A listener without a stream here is
  // ignored. Safe from inside any callback of this session and from a timer.
  void cancel(H2Listener* listener);

  // The loop the session runs on.
  loop::EventLoop& loop() const { return loop_; }

  // Closes the connection (with a GOAWAY when called outside a stream callback); active streams
  // get an error first. Destroying the session instead drops active streams and refusals not
  // yet reported, without a word.
  void close();

  void onConnReady(std::uint32_t events) override;

  std::uint64_t Id = 0;  // the owner's name for it

 private:
  static constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

  // A request refused by submit() whose report is still to come.
  struct Refusal {
    H2Listener* Listener = nullptr;
    Error Cause;
  };

  void drive(std::uint32_t events);
  void reportRefusals();
  void kick(std::uint32_t events);
  void readAll(bool to_the_end);
  void flush();
  std::string_view pending() const { return std::string_view{out_}.substr(out_pos_); }
  bool writeOut();
  void settle();
  void end(const Error& error);

  loop::EventLoop& loop_;
  std::unique_ptr<net::Transport> transport_;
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
  loop::Liveness liveness_;  // last: deferred work checks it
};

}  // namespace larkspur::http
