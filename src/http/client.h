// The HTTP client: the program's one event loop carries every request, completed through a
// callback on the loop's thread. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/version.h"
#include "http/request.h"
#include "loop/event_loop.h"
#include "net/dialer.h"
#include "proxy/chooser.h"
#include "url/url.h"

namespace larkspur::http {

// The final response of a request, after redirects.
struct Response {
  int Status = 0;
  std::string Body;                // the kept start of the body, gzip undone when we asked for it
  std::optional<Error> BodyError;  // reading the body failed after the header had arrived
};

struct SendOptions {
  // How many body bytes of a final response with this status to keep; unset keeps none. The
  // body is read to its end unless it passes BodyLimit.
  std::function<std::size_t(int status)> KeepBody;
  // A response whose body passes this many bytes as received, or as decoded when we undo gzip
  // for a body we keep, fails the request with "http: response body larger than <n> bytes"; its
  // connection is closed (its HTTP/2 stream reset) and nothing more is read. Unset: no limit.
  std::optional<std::size_t> BodyLimit = std::nullopt;
};

using Callback = std::function<void(Result<Response>)>;

// Settings that tests change; the defaults are the process's.
struct ClientOptions {
  proxy::Chooser ChooseProxy;  // unset: every request goes direct
  std::string UserAgent = std::string(kUserAgent);
  // A request whose answer brings no byte for this long fails.
  std::chrono::milliseconds SilenceLimit{300'000};
  std::chrono::seconds IdleTimeout{90};   // idle connections are closed after this
  std::size_t MaxIdlePerDestination = 2;  // idle connections kept towards one destination
  std::size_t MaxIdleTotal = 100;         // idle connections kept in all
  // Connections being opened at once towards one destination; requests beyond it wait for a
  // connection to come free or open. Connections in use are not limited.
  std::size_t MaxOpeningPerDestination = 64;
  // Beyond this many HTTP/1.1 connections to one destination, a waiting request gets a new one
  // only once the destination has made no progress for StallBeforeMore.
  std::size_t EagerConnections = 64;
  std::chrono::milliseconds StallBeforeMore{10};
  net::DialLimits Limits;                        // connect, TLS handshake, a proxy's CONNECT answer
  std::chrono::milliseconds ContinueWait{1000};  // for "100 Continue" before the body goes out
};

class Client {
 public:
  // Runs on `loop`, opening connections through `dialer` (both outlive the client). Made, used
  // and destroyed on the loop thread only (or before the loop runs).
  Client(loop::EventLoop& loop, net::Connector& dialer, ClientOptions options = {});
  // Fails the requests still under way with "http: client closed", then stops.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and its redirects, beginning later in this turn; `done` runs once, on the loop
  // thread and never inside this call, with the final response or the error text
  // `<Op> "<url>": <cause>`. The request is moved once, into the exchange that carries it.
  void send(Request&& request, SendOptions options, Callback done);

  // Connections open now (not counting those being dropped), and opened since the client was
  // made; for tests and benchmarks.
  std::size_t openConnections() const;
  std::size_t connectionsOpened() const;

  struct Engine;  // the pool and the exchanges' shared state, known to client.cpp only

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace larkspur::http
