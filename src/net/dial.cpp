/*
 * Opens a byte stream to a WebSocket host in layers, each built on the stream the one before
 * returned. dialTransport picks a proxy and hands over to dialThrough, which fills in the target's
 * port, connects directly or through a tunnel helper, and adds TLS for wss. One deadline bounds
 * these steps and is lifted only on success. The first layer to fail ends the dial with its own
 * error.
 */
#include "net/dial.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_connect.h"
#include "net/socket_util.h"
#include "net/socks5.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "proxy/proxy.h"

namespace larkspur::net {

namespace {

Result<std::unique_ptr<Stream>> throughHttpProxy(const url::Url& proxy_url,
                                                 const std::string& target, Deadline deadline) {
  const url::HostPort proxy = url::HostPort::split(proxy_url.Host);
  auto tcp = dialTcp(proxy.Host, proxy.Port.value_or("80"), deadline);
  if (!tcp) return tcp.error();
  (*tcp)->setDeadline(deadline);
  std::optional<ProxyCredentials> credentials;
  // A proxy user without a password yields no credentials here, whereas the SOCKS5 path passes a
  // lone username on.
  if (proxy_url.User && proxy_url.User->Password) {
    credentials = ProxyCredentials{proxy_url.User->Username, *proxy_url.User->Password};
  }
  return httpConnect(std::move(*tcp), target, credentials);
}

Result<std::unique_ptr<Stream>> throughSocks5(const url::Url& proxy_url,
                                              const url::HostPort& target, Deadline deadline) {
  // The proxy's address is used exactly as written: there is no default SOCKS port.
  const url::HostPort proxy = url::HostPort::split(proxy_url.Host);
  if (!proxy.Port) return fail("dial tcp " + proxy_url.Host + ": missing port in address");
  auto tcp = dialTcp(proxy.Host, *proxy.Port, deadline);
  if (!tcp) return tcp.error();
  (*tcp)->setDeadline(deadline);
  std::optional<Socks5Credentials> credentials;
  if (proxy_url.User) {
    credentials = Socks5Credentials{proxy_url.User->Username, proxy_url.User->Password};
  }
  // socks5Connect works on a reference, so the stream is still owned here and is closed on
  // failure; httpConnect is given ownership instead.
  if (auto r =
          socks5Connect(**tcp, proxy_url.Host, credentials, target.Host, target.Port.value_or(""));
      !r) {
    (*tcp)->close();
    return r.error();
  }
  return std::unique_ptr<Stream>(std::move(*tcp));
}

}  // namespace

Result<std::unique_ptr<Stream>> dialTransport(const url::Url& ws_url, Deadline deadline) {
  url::Url request = ws_url;
  // The lookup sees the rewritten scheme on a copy; dialThrough gets the untouched ws_url because
  // it tests for wss itself.
  request.Scheme = ws_url.Scheme == "wss" ? "https" : "http";
  auto chosen = proxy::proxyFor(proxy::processSettings(), request);
  if (!chosen) return chosen.error();
  return dialThrough(ws_url, *chosen, deadline);
}

Result<std::unique_ptr<Stream>> dialThrough(const url::Url& ws_url,
                                            const std::optional<url::Url>& proxy_url,
                                            Deadline deadline) {
  const bool secure = ws_url.Scheme == "wss";
  url::HostPort target = url::HostPort::split(ws_url.Host);
  std::string target_text = ws_url.Host;
  if (!target.Port) {
    target.Port = secure ? "443" : "80";
    target_text += ":" + *target.Port;
  }

  Result<std::unique_ptr<Stream>> stream = fail("no transport");
  if (!proxy_url) {
    auto tcp = dialTcp(target.Host, *target.Port, deadline);
    if (!tcp) return tcp.error();
    stream = std::unique_ptr<Stream>(std::move(*tcp));
  } else if (proxy_url->Scheme == "http") {
    stream = throughHttpProxy(*proxy_url, target_text, deadline);
  } else if (proxy_url->Scheme == "socks5") {
    stream = throughSocks5(*proxy_url, target, deadline);
  } else {
    return fail("proxy: unknown scheme: " + proxy_url->Scheme);
  }
  if (!stream) return stream.error();

  if (secure) {
    stream = tlsClient(std::move(*stream), target.Host, deadline);
    if (!stream) return stream.error();
  }
  (*stream)->setDeadline(kNoDeadline);
  return stream;
}

}  // namespace larkspur::net
