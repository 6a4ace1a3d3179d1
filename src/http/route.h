// The way one request takes to its target, decided from the request URL and the chosen proxy: what
// to dial, how the request line names the target, and which pooled connections the request may
// share. Pure, so every rule is a table test.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/dialer.h"
#include "url/url.h"

namespace larkspur::http {

struct Route {
  // The pool's destination. "<scheme>://<host>:<port>", plus " via <proxy URL>" through a
  // tunnel; "proxy <proxy URL>" for plain http through an http or https proxy, where every
  // target shares the proxy's connections.
  std::string Key;
  // The target itself (through the proxy's tunnel when there is one; TLS offering h2 and
  // http/1.1 for https), or the http or https proxy for plain http. UserAgent is left empty.
  net::DialRequest Dial;
  // Plain http through an http or https proxy: the request line names the absolute URL.
  bool AbsoluteTarget = false;
  // With an absolute target, "Basic ..." from the proxy URL's user information; else empty.
  std::string ProxyAuthorization;
};

// The route to `target` (scheme http or https) through `proxy` (nullopt: direct). A port is the
// one written, else the scheme's default. Errors: `unsupported proxy scheme "<scheme>"` for a
// proxy other than http, https, socks5 and socks5h; "dial tcp: address <port>: invalid port"
// for a port above 65535, the proxy's first. A port written as 0 is left in the dial request,
// for the dialer to refuse with the address.
Result<Route> planRoute(const url::Url& target, std::optional<url::Url> proxy);

// The last route planned, kept for the scheme, host and proxy it was planned for: requests to one
// target share it instead of planning the same route anew each time. A request to another
// target, or through another proxy (or none), plans its own, which is then kept instead.
class RouteMemo {
 public:
  // The kept route when target's scheme and host and the proxy are those it was planned for;
  // otherwise planRoute()'s, kept from then on (an error is not kept).
  Result<std::shared_ptr<const Route>> plan(const url::Url& target, std::optional<url::Url> proxy);

 private:
  std::shared_ptr<const Route> route_;
  std::string scheme_;
  std::string host_;
  std::optional<url::Url> proxy_;
};

}  // namespace larkspur::http
