// The proxy's part of a dial, over any connection that reaches the proxy: the CONNECT exchange
// or the SOCKS5 negotiation, written and read with their sans-I/O cores. The dialer runs it from
// the connection's readiness; tests run it over the in-memory double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/http_connect.h"
#include "net/socks5.h"

namespace larkspur::net {

class Tunnel {
 public:
  // Writes the CONNECT `request`, then reads the proxy's answer head.
  static Tunnel connect(std::string request);
  // Negotiates a tunnel to host:port with the SOCKS5 proxy at `proxy_address` (its URL's host and
  // port as written, for the error texts). Fails at once with the core's text for port 0.
  static Result<Tunnel> socks5(std::string proxy_address,
                               std::optional<Socks5Credentials> credentials, std::string_view host,
                               std::uint16_t port);

  // Moves what the connection allows now: true once the tunnel is open, false to wait for the
  // connection's readiness. Errors: the connection's own, the cores' texts, "proxy: unexpected
  // EOF reading CONNECT answer".
  Result<bool> step(Transport& transport);
  // The error for the proxy's limit passing during the step under way.
  Error timedOut() const;
  // Bytes the proxy sent behind its CONNECT answer: they already belong to the tunnel.
  std::string takeBehind() { return std::move(behind_); }

 private:
  Tunnel() = default;
  Result<bool> connectStep(Transport& transport);
  Result<bool> socksStep(Transport& transport);
  // Writes what is left of out_; false while the connection cannot take it.
  Result<bool> flush(Transport& transport);

  std::string out_;  // request bytes not yet written
  std::size_t out_pos_ = 0;
  std::optional<ConnectReplyReader> reply_;
  std::optional<Socks5Client> socks_;
  std::string behind_;
};

}  // namespace larkspur::net
