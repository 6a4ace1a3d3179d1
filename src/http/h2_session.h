// One HTTP/2 connection (libnghttp2's session API over a net::Conn): many replays multiplexed as
// streams. Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/headers.h"
#include "loop/event_loop.h"
#include "net/conn.h"

namespace larkspur::http {

// One request as HTTP/2 carries it; field names already in lower case.
struct H2Request {
  std::string Method;
  std::string Scheme;
  std::string Authority;
  std::string Path;
  HeaderFields Fields;
  std::string_view Body;  // must stay valid until the stream ends
};

// What one stream reports, in this order: a head, data, then done; or an error at any point.
// Nothing after done or error, nor once the stream is cancelled.
class H2Handler {
 public:
  virtual ~H2Handler() = default;
  virtual void onH2Head(int status, HeaderFields fields) = 0;  // the final head (1xx are skipped)
  virtual void onH2Data(std::string_view bytes) = 0;
  virtual void onH2Done() = 0;
  // `retryable`: the server did not process the stream (REFUSED_STREAM, or above a GOAWAY's last
  // stream id), so it may be sent again on another connection.
  virtual void onH2Error(Error error, bool retryable) = 0;
};

class H2Session;

// The pool: hears when a session has room again and when it is gone.
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  // The room for streams changed: one ended (perhaps the last), the server told its limit, or it
  // sent GOAWAY.
  virtual void onH2Available(H2Session& session) = 0;
  // The connection is gone (closed, failed, or GOAWAY with nothing left active). Every stream
  // and every refused request already had its error; the owner lets the session go with
  // loop::EventLoop::deleteSoon() (or destroys it once this has returned), and submits nothing
  // more to it.
  virtual void onH2Closed(H2Session& session) = 0;
};

class H2Session final : public net::ConnOwner {
 public:
  // Takes a connection whose TLS handshake selected "h2"; sends the preface and settings.
  H2Session(std::unique_ptr<net::Conn> conn, H2Owner& owner);
  ~H2Session() override;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Open, no GOAWAY received, and below the server's concurrent stream limit (1 until the
  // server's first SETTINGS frame).
  bool acceptsStreams() const;
  std::size_t activeStreams() const;
  // The streams the server takes at once; none until its first SETTINGS frame, 0 once the
  // session takes no new ones.
  std::optional<std::size_t> streamLimit() const;

  // Starts a stream; its events go to `handler`, which must live until done or error (or until
  // it cancels). Events never come from inside submit(): a session that is closed or going away
  // reports the request as a retryable error from the loop's deferred work, before its owner
  // hears onH2Closed.
  void submit(const H2Request& request, H2Handler* handler);

  // Gives up the stream of `handler`: the server is sent RST_STREAM (CANCEL) and the handler
  // hears nothing more from this session, not even an error, so it reports its own outcome. Also
  // withdraws a refusal that submit() has not delivered yet. A handler without a stream here is
  // ignored. Safe from inside any callback of this session and from a timer.
  void cancel(H2Handler* handler);

  // The loop the session runs on.
  loop::EventLoop& loop() const;

  // Closes the connection (with a GOAWAY when called outside a stream callback); active streams
  // get an error first. Destroying the session instead drops active streams and refusals not
  // yet reported, without a word.
  void close();

  void onConnReady(std::uint32_t events) override;

  std::uint64_t Id = 0;  // the owner's name for it

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspur::http
