// One request of the client on its way: the proxy choice and its route, the connection from the
// pool, the answer read over HTTP/1.1 or HTTP/2, redirects, sending again when a kept connection
// failed under it, and the completion callback, once. Loop thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/recycled.h"
#include "http/client.h"
#include "http/gzip.h"
#include "http/pool.h"
#include "http/redirect.h"
#include "http/request.h"
#include "http/route.h"
#include "loop/event_loop.h"

namespace larkspur::http {

class Exchange;

// What every exchange of one client shares.
struct EngineContext {
  const ClientOptions& Options;
  Pool& Connections;
  Exchange* Live = nullptr;  // every exchange under way, for the client's end
  RouteMemo Routes{};        // the last route planned, shared by the requests that follow
};

// One is made and dropped per request, so its memory is recycled.
class Exchange final : public ConnectionWaiter,
                       public H1Listener,
                       public H2Listener,
                       public Recycled<Exchange> {
 public:
  Exchange(EngineContext& engine, Request&& request, SendOptions options, Callback done);

  // Starts the first attempt. The exchange owns itself from its construction until it
  // completes (it is in EngineContext::Live meanwhile, so the client's end reaches it even
  // before it has begun), then goes to the loop's deleteSoon() just before its callback runs;
  // nothing calls it after that.
  void begin();
  // Completes with the error at once; for the client's end, which stops the pool right after,
  // before the loop turns again, so no connection or session calls the exchange back.
  void abandon(const Error& cause);

  void onH1(H1Connection& connection) override;
  void onH2(H2Session& session) override;
  void onDialFailed(Error cause) override;

  void onH1Head(const h1::ResponseHead& head) override;
  void onH1Body(std::string_view bytes) override;
  void onH1Done() override;
  void onH1Error(H1Failure failure) override;

  void onH2Head(int status, HeaderFields fields) override;
  void onH2Data(std::string_view bytes) override;
  void onH2Done() override;
  void onH2Error(Error cause, bool unprocessed) override;

  Exchange* Prev = nullptr;
  Exchange* Next = nullptr;

 private:
  void startAttempt();
  // The silence limit of a stream: one timer, moved on lazily when it fires.
  void armSilence();
  void onSilence();
  // The stream has ended, one way or another: forget its session and stop the timer.
  void streamEnded();
  // The route's dial request with the client's User-Agent for a proxy's CONNECT.
  net::DialRequest dialRequest() const;
  void head(int status, std::optional<std::string_view> location,
            std::optional<std::string_view> encoding);
  void body(std::string_view bytes);
  // The body passed SendOptions::BodyLimit: the attempt stops reading and the request fails.
  void overLimit();
  void end();
  void failed(const Error& cause, bool send_again);
  bool replayable() const;
  void complete(Result<Response> result);
  Error error(std::string_view cause) const;

  EngineContext& engine_;
  Chain chain_;
  SendOptions options_;
  Callback done_;

  // The current attempt.
  std::shared_ptr<const Route> route_;
  bool added_gzip_ = false;
  bool head_seen_ = false;
  int resends_ = 0;
  int unprocessed_resends_ = 0;
  int status_ = 0;
  std::string location_;
  std::size_t keep_ = 0;
  std::size_t received_ = 0;  // body bytes of this answer as they came, before any decoding
  std::string body_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::optional<Error> body_error_;

  // The HTTP/1.1 connection carrying the attempt, while it reports to us.
  H1Connection* h1_ = nullptr;
  // The HTTP/2 stream under way, if any. An HTTP/1.1 connection keeps its own silence limit.
  H2Session* h2_ = nullptr;
  loop::EventLoop* loop_ = nullptr;  // the session's, for the silence timer
  loop::TimePoint last_byte_{};      // of the stream's answer, or its start
  loop::TimerId silence_timer_ = 0;
};

}  // namespace larkspur::http
