// Opening the byte stream under a WebSocket: proxy choice, TCP, proxy tunnel, then TLS for wss.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "net/stream.h"
#include "url/url.h"

namespace larkspur::net {

// Opens the transport for a ws:// or wss:// URL (scheme already checked by the caller): picks the
// proxy from the process settings (ws as http, wss as https), resolves and connects with TCP
// keep-alive on, negotiates an HTTP CONNECT or SOCKS5 tunnel when a proxy applies, and runs the TLS
// handshake for wss. Everything happens before `deadline`. The returned stream has no deadline.
// Errors are the failing layer's own text (for example "proxy: unknown scheme: https").
Result<std::unique_ptr<Stream>> dialTransport(const url::Url& ws_url, Deadline deadline);

// dialTransport once the proxy is chosen (nullopt: direct). Proxy schemes other than http and
// socks5 fail with "proxy: unknown scheme: <scheme>" before any traffic.
Result<std::unique_ptr<Stream>> dialThrough(const url::Url& ws_url,
                                            const std::optional<url::Url>& proxy_url,
                                            Deadline deadline);

}  // namespace larkspur::net
