// The process's HTTP client: one engine thread drives one libcurl multi handle; requests are
// transfers on it, submitted from any thread and completed through a callback.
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
  // body is always read to its end.
  std::function<std::size_t(int status)> KeepBody;
};

using Callback = std::function<void(Result<Response>)>;

// Picks the proxy for a request URL (nullopt: direct), or fails with the cause of a refusal.
using ProxyChooser = std::function<Result<std::optional<url::Url>>(const url::Url&)>;

// Settings that tests change; the defaults are the process's.
struct ClientOptions {
  ProxyChooser ChooseProxy;  // unset: every request goes direct
  // Trusted roots: unset reads SSL_CERT_FILE / SSL_CERT_DIR when the client is made; an empty
  // text means the variable is not set (libcurl's built-in locations then apply).
  std::optional<std::string> CertFile;
  std::optional<std::string> CertDir;
  std::string UserAgent = std::string(kUserAgent);
  // A transfer that receives no byte for this long fails (libcurl's low-speed limit of 1 byte/s).
  std::chrono::seconds SilenceLimit{300};
  std::chrono::seconds IdleTimeout{90};  // idle connections are closed after this
  std::size_t MaxIdlePerHost = 2;        // idle connections kept towards one destination
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Fails the transfers still running or queued with "http: client closed", then stops.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and its redirects; `done` runs once, on the engine thread, with the final
  // response or the error text `<Op> "<url>": <cause>`. Safe from any thread.
  void send(Request request, SendOptions options, Callback done);

  // send() and wait for the outcome. Never call it from a callback of this client.
  Result<Response> sendAndWait(Request request, SendOptions options = {});

  // Connections open now (not counting those being dropped), and opened since the client was
  // made; for tests and benchmarks.
  std::size_t openConnections() const;
  std::size_t connectionsOpened() const;

  struct Engine;  // the engine thread and its state, known to client.cpp only

 private:
  std::unique_ptr<Engine> engine_;
};

// The client shared by the whole process, with proxies chosen from the environment. Made at the
// first call and never destroyed, since callbacks may still run while the process ends.
Client& defaultClient();

}  // namespace larkspur::http
