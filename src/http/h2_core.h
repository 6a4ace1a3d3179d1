// The client side of one HTTP/2 connection without any I/O: bytes from the server go in, bytes
// for the server come out, and each stream's response goes to its H2Listener. H2Session
// drives it over a net::Transport; tests and the fuzz target drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/headers.h"
#include "base/result.h"
#include "http/h2_stream.h"

struct nghttp2_session;

namespace larkspur::http {

// Receive windows we announce. The response body is handed on as it arrives and its window
// given back at once, so these bound only what the server may send ahead.
struct H2Options {
  std::uint32_t StreamWindow = 1U << 20;
  std::uint32_t ConnectionWindow = 16U << 20;
  // The id of the first stream we open (odd). Stream ids are never reused, so a long-lived
  // connection runs out of them; a high first id lets tests reach that end.
  std::int32_t FirstStreamId = 1;
};

class H2Core {
 public:
  // Queues the connection preface and our settings.
  explicit H2Core(const H2Options& options = {});
  // Streams still active are dropped without a report.
  ~H2Core();
  H2Core(const H2Core&) = delete;
  H2Core& operator=(const H2Core&) = delete;

  // Bytes from the server, in order. A failure means the connection cannot go on; the streams
  // are not told yet (see fail()).
  Result<void> receive(std::string_view bytes);

  // Appends frames waiting to go out to `out`, until nothing is left or `out` holds at least
  // `limit` bytes. Request bodies are read only as flow control lets them go.
  void produce(std::string& out, std::size_t limit);

  // Starts a stream and returns its id. Refused once the connection is going away; a stream
  // above the server's concurrency limit waits in the library's queue until one ends. Once the
  // stream ids have run out, the connection is going away: it takes no new streams, tells the
  // server with a GOAWAY (NO_ERROR) and ends when its streams have.
  Result<std::int32_t> submit(const H2Request& request, H2Listener* listener);

  // Ends the stream of `listener` with RST_STREAM (CANCEL); the listener hears nothing more of it.
  // False when the listener has no active stream. Safe from inside a listener's callback.
  bool cancel(H2Listener* listener);

  // The connection is over: every stream still active gets `error`. A stream whose request
  // headers never went out is reported retryable. Nothing is received or sent afterwards.
  void fail(const Error& error);

  // Asks the server to stop, with a GOAWAY (NO_ERROR) queued for produce().
  void goAway();

  // Below the server's concurrent stream limit, which is 1 until its first SETTINGS frame.
  bool acceptsStreams() const;
  std::size_t activeStreams() const { return streams_.size(); }
  // The streams the server takes at once: none while its first SETTINGS frame is awaited, 0 once
  // the connection takes no new streams (GOAWAY, failure).
  std::optional<std::size_t> streamLimit() const;
  bool goawayReceived() const { return goaway_received_; }

  // Nothing left to read or write: the server said GOAWAY and no stream is left, or we ended
  // the connection ourselves after a protocol error.
  bool finished() const;
  // Why the connection ended when we ended it ("http2: connection error: ..."), if we did.
  const std::optional<Error>& connectionError() const { return connection_error_; }

  // True once for each run of changes to the room for streams since the previous call: a stream
  // ended, or the server's SETTINGS or GOAWAY arrived.
  bool takeRoomChanged();

 private:
  struct Stream {
    H2Listener* Listener = nullptr;
    std::string_view Body;
    std::size_t BodySent = 0;
    int Status = 0;
    HeaderFields Fields;
    bool HeadersSent = false;    // the request head went out
    bool HeadDelivered = false;  // the final response head reached the listener
    bool ResponseEnded = false;  // the server's END_STREAM arrived
    bool ResetByPeer = false;
    bool BadStatus = false;
  };

  struct Callbacks;  // the library's callbacks, h2_core.cpp only
  friend struct Callbacks;

  Stream* find(std::int32_t id);
  // Failed, told to go away, going away ourselves, or ended after a protocol error.
  bool takesNoNewStreams() const;
  // Stops taking new streams because the stream ids have run out.
  void idsRanOut();
  std::uint32_t remoteLimit() const;
  // Removes the stream and reports `error` to its listener.
  void failStream(std::int32_t id, const Error& error, bool retryable);

  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, Stream> streams_;
  std::optional<Error> connection_error_;
  std::int32_t goaway_last_id_ = 0;
  std::uint32_t goaway_code_ = 0;
  bool goaway_received_ = false;
  bool going_away_ = false;  // we queued a GOAWAY
  bool failed_ = false;
  bool settings_received_ = false;  // the server's first SETTINGS frame
  bool room_changed_ = false;
};

}  // namespace larkspur::http
