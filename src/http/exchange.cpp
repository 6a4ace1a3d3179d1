#include "http/exchange.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/ascii.h"

namespace larkspur::http {
namespace {

// How often one request may go out again after its connection failed under it.
constexpr int kMaxResends = 3;
// How often one request may go out again because the server said it did not process it
// (REFUSED_STREAM, above a GOAWAY's last stream id, or never sent before its session ended).
// Such a request goes out again ahead of those waiting, so a server that processes at least the
// first request of each connection takes it within a try or two, even one that ends every
// connection after a few requests; the bound only keeps a server that refuses everything from
// having the request circle without end.
constexpr int kMaxUnprocessedResends = 10;

}  // namespace

Exchange::Exchange(EngineContext& engine, Request&& request, SendOptions options, Callback done)
    : engine_(engine),
      chain_(startChain(std::move(request))),
      options_(std::move(options)),
      done_(std::move(done)) {
  Next = engine_.Live;
  if (Next != nullptr) Next->Prev = this;
  engine_.Live = this;
}

void Exchange::begin() { startAttempt(); }

void Exchange::abandon(const Error& cause) { complete(error(cause.Text)); }

void Exchange::startAttempt() {
  const Request& r = chain_.current();
  head_seen_ = false;
  status_ = 0;
  location_.clear();
  keep_ = 0;
  received_ = 0;
  body_.clear();
  gzip_.reset();
  body_error_.reset();
  if (auto sendable = checkSendable(r); !sendable) return complete(error(sendable.error().Text));

  std::optional<url::Url> proxy;
  if (engine_.Options.ChooseProxy) {
    auto chosen = engine_.Options.ChooseProxy(r.Url);
    if (!chosen) return complete(error(chosen.error().Text));
    proxy = std::move(*chosen);
  }
  auto route = engine_.Routes.plan(r.Url, std::move(proxy));
  if (!route) return complete(error(route.error().Text));
  route_ = std::move(*route);
  const auto dial = [this] { return dialRequest(); };
  engine_.Connections.acquire(route_->Key, dial, Need::Any, this);
}

net::DialRequest Exchange::dialRequest() const {
  net::DialRequest d = route_->Dial;
  d.UserAgent = engine_.Options.UserAgent;
  return d;
}

void Exchange::onH1(H1Connection& connection) {
  // The HTTP/1.1 head is written once a connection that speaks it is at hand, never for HTTP/2.
  HeadOptions options;
  options.DefaultUserAgent = engine_.Options.UserAgent;
  options.AbsoluteTarget = route_->AbsoluteTarget;
  options.ProxyAuthorization = route_->ProxyAuthorization;
  RequestHead head;
  head.Bytes = std::move(connection.headBuffer());  // the connection's buffer, written over
  buildRequestHead(chain_.current(), options, head);
  connection.headBuffer() = std::move(head.Bytes);
  added_gzip_ = head.AddedGzip;
  H1Send send;
  send.Head = connection.headBuffer();
  if (head.SendBody) send.Body = chain_.current().Body;
  send.ExpectContinue = head.ExpectContinue;
  send.HeadMethod = head.HeadMethod;
  send.Close = head.CloseConnection;
  h1_ = &connection;
  connection.start(send, this);  // may complete this exchange before it returns
}

void Exchange::onH2(H2Session& session) {
  const Request& r = chain_.current();
  if (auto allowed = checkHttp2(r); !allowed) return complete(error(allowed.error().Text));
  H2Request request;
  request.Method = r.Method.empty() ? "GET" : r.Method;
  request.Scheme = r.Url.Scheme;
  request.Authority = hostHeader(r.Url);
  request.Path = url::requestUri(r.Url);
  request.Fields = http2Fields(r, engine_.Options.UserAgent, added_gzip_);
  if (r.Method != "HEAD") request.Body = r.Body;  // as over HTTP/1.1, HEAD sends no body
  h2_ = &session;
  loop_ = &session.loop();
  last_byte_ = loop_->now();
  armSilence();
  session.submit(request, this);  // never reports from inside the call
}

void Exchange::onDialFailed(Error cause) { complete(error(cause.Text)); }

void Exchange::onH1Head(const h1::ResponseHead& h) {
  head(h.Status, h.get("Location"), h.get("Content-Encoding"));
}

void Exchange::onH1Body(std::string_view bytes) { body(bytes); }

void Exchange::onH1Done() {
  h1_ = nullptr;
  end();
}

void Exchange::onH1Error(H1Failure failure) {
  h1_ = nullptr;
  const bool again =
      failure.Reused && (failure.NothingWritten || (failure.NothingReceived && replayable()));
  failed(failure.Cause, again);
}

void Exchange::onH2Head(int status, HeaderFields fields) {
  last_byte_ = loop_->now();
  head(status, firstValue(fields, "location"), firstValue(fields, "content-encoding"));
}

void Exchange::onH2Data(std::string_view bytes) {
  last_byte_ = loop_->now();
  body(bytes);
}

void Exchange::onH2Done() {
  streamEnded();
  end();
}

// A stream the server did not process goes out again on any connection with room, without
// counting as one of the resends meant for a kept connection that failed.
void Exchange::onH2Error(Error cause, bool unprocessed) {
  streamEnded();
  if (unprocessed && !head_seen_ && unprocessed_resends_ < kMaxUnprocessedResends) {
    ++unprocessed_resends_;
    engine_.Connections.acquire(
        route_->Key, [this] { return dialRequest(); }, Need::Again, this);
    return;
  }
  failed(cause, false);
}

void Exchange::armSilence() {
  if (silence_timer_ != 0) return;
  silence_timer_ =
      loop_->schedule(last_byte_ + engine_.Options.SilenceLimit, [this] { onSilence(); });
}

// Re-armed lazily, as on HTTP/1.1: a stream that keeps receiving costs no timer work per frame.
// When the limit has passed, the stream is given up (the session goes on serving the others)
// and the attempt ends as a silent HTTP/1.1 answer would.
void Exchange::onSilence() {
  silence_timer_ = 0;
  if (h2_ == nullptr) return;
  const auto limit = engine_.Options.SilenceLimit;
  if (loop_->now() - last_byte_ < limit) return armSilence();
  H2Session* session = std::exchange(h2_, nullptr);
  session->cancel(this);
  failed(silenceError(limit), false);
}

void Exchange::streamEnded() {
  h2_ = nullptr;
  if (silence_timer_ != 0) loop_->cancel(silence_timer_);
  silence_timer_ = 0;
}

void Exchange::head(int status, std::optional<std::string_view> location,
                    std::optional<std::string_view> encoding) {
  head_seen_ = true;
  status_ = status;
  location_.clear();
  if (isRedirect(status) && location && !location->empty()) {
    location_ = *location;
    keep_ = 0;  // a redirect's body is read and dropped
  } else {
    keep_ = options_.KeepBody ? options_.KeepBody(status) : 0;
  }
  // One byte past the limit is enough to tell that the decoded body passed it.
  if (options_.BodyLimit && keep_ > *options_.BodyLimit) keep_ = *options_.BodyLimit + 1;
  if (keep_ > 0) body_.reserve(std::min(keep_, std::size_t{64} * 1024));
  if (keep_ > 0 && added_gzip_ && encoding && equalFoldAscii(*encoding, "gzip"))
    gzip_ = std::make_unique<GzipDecoder>();
}

void Exchange::body(std::string_view bytes) {
  received_ += bytes.size();
  if (options_.BodyLimit && received_ > *options_.BodyLimit) return overLimit();
  if (body_.size() >= keep_ || body_error_) return;
  if (gzip_) {
    body_error_ = gzip_->feed(bytes, body_, keep_);
    if (options_.BodyLimit && body_.size() > *options_.BodyLimit) return overLimit();
  } else {
    body_.append(bytes.data(), std::min(bytes.size(), keep_ - body_.size()));
  }
}

// Called from inside a connection's or a session's report: the connection is told to stop first,
// then the exchange completes (which resets an HTTP/2 stream).
void Exchange::overLimit() {
  if (H1Connection* connection = std::exchange(h1_, nullptr)) connection->giveUp();
  complete(
      error("http: response body larger than " + std::to_string(*options_.BodyLimit) + " bytes"));
}

void Exchange::end() {
  if (gzip_ && !gzip_->ended() && body_.size() < keep_ && !body_error_) {
    body_error_ = Error{"unexpected EOF"};
  }
  auto next = followRedirect(chain_, status_, location_);
  if (!next) return complete(next.error());
  if (*next) return startAttempt();
  Response response;
  response.Status = status_;
  response.Body = std::move(body_);
  response.BodyError = std::move(body_error_);
  complete(std::move(response));
}

// The connection failed under the attempt: send again on a new connection when that is safe,
// keep what arrived when the answer had begun, fail otherwise.
void Exchange::failed(const Error& cause, bool send_again) {
  if (!head_seen_ && send_again && resends_ < kMaxResends) {
    ++resends_;
    const auto dial = [this] { return dialRequest(); };
    engine_.Connections.acquire(route_->Key, dial, Need::Fresh, this);
    return;
  }
  if (head_seen_) {
    if (!body_error_) body_error_ = cause;
    return end();
  }
  complete(error(cause.Text));
}

bool Exchange::replayable() const {
  const Request& r = chain_.current();
  const std::string_view method = r.Method.empty() ? std::string_view("GET") : r.Method;
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         r.Headers.contains("Idempotency-Key") || r.Headers.contains("X-Idempotency-Key");
}

Error Exchange::error(std::string_view cause) const {
  return requestError(chain_.First.Method, url::toStringRedacted(chain_.current().Url), cause);
}

// The one way an exchange ends. A stream it still has (or a refusal not yet reported) is given
// up first, so its session reports nothing more to it: a session stays alive while h2_ names it,
// since it reports every stream and every refusal before it closes. The exchange is then handed
// to deleteSoon(), as a caller of ours may still be on the stack, and the callback runs.
void Exchange::complete(Result<Response> result) {
  if (h2_ != nullptr) h2_->cancel(this);
  streamEnded();
  if (engine_.Live == this) engine_.Live = Next;
  if (Prev != nullptr) Prev->Next = Next;
  if (Next != nullptr) Next->Prev = Prev;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): exchanges own themselves until here
  engine_.Connections.loop().deleteSoon(std::unique_ptr<Exchange>(this));
  if (done_) done_(std::move(result));
}

}  // namespace larkspur::http
