// Opening connections on the event loop: name lookup (c-ares), TCP connect, an HTTP CONNECT or
// SOCKS5 tunnel, and TLS, as one state machine per dial. Shared by every network user of the
// process that runs on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/conn.h"
#include "url/url.h"

namespace larkspur::net {

struct DialLimits {
  std::chrono::milliseconds Connect{30'000};        // name lookup and TCP connect together
  std::chrono::milliseconds TlsHandshake{10'000};   // each TLS handshake
  std::chrono::milliseconds ConnectAnswer{60'000};  // a proxy's answer to CONNECT
  // Everything above together must end by then (the WebSocket opening's 45 s); unset: no limit.
  std::optional<loop::TimePoint> Overall;
};

struct DialRequest {
  std::string Host;  // a name or an IP literal without brackets
  std::uint16_t Port = 0;
  bool Tls = false;               // TLS with Host once the path to it is open
  std::vector<std::string> Alpn;  // offered in that handshake ({"h2", "http/1.1"}, or none)
  // A proxy that opens a tunnel to Host:Port: http or https (CONNECT; TLS with an https proxy
  // first), socks5 or socks5h. Unset: connect to Host:Port directly.
  std::optional<url::Url> Tunnel;
  std::string UserAgent;  // the CONNECT request's User-Agent line (empty: the client's own)
  // How the WebSocket opening treats a proxy URL, where the HTTP client differs: Basic
  // Proxy-Authorization only when a password is written, and no default SOCKS port (1080).
  bool ProxyAuthNeedsPassword = false;
  bool SocksPortRequired = false;
};

// Resolves names on the loop with c-ares; one per loop, made on the loop thread.
class Resolver;
class DialJob;

using DialCallback = std::function<void(Result<std::unique_ptr<Transport>>)>;

// What opens connections for a protocol driver: the Dialer in the program, an in-memory one in
// tests.
class Connector {
 public:
  virtual ~Connector() = default;
  // `done` runs exactly once on the loop thread, never inside this call.
  virtual void dial(DialRequest request, const DialLimits& limits, DialCallback done) = 0;
};

// Everything the dialer needs that lives as long as the loop. The connections it hands out are
// Conns.
class Dialer final : public Connector {
 public:
  // `dns_servers` ("127.0.0.1:5353,...") replaces the system's name servers (a test seam).
  explicit Dialer(loop::EventLoop& loop, std::string dns_servers = {});
  ~Dialer() override;
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Starts a dial (loop thread only, or before the loop runs); `done` runs exactly once on the
  // loop thread, never inside this call (dials still running when the Dialer is destroyed end
  // without it). The connection has TCP keep-alive on (net::KeepAlive). Errors are the failing
  // layer's text: "lookup <host>: no such host", "dial tcp <addr>: connect: <cause>", "dial tcp
  // <addr>: i/o timeout", "dial tcp <addr>: epoll_ctl: <cause>" when the loop cannot watch the
  // socket, the proxy texts of the CONNECT and SOCKS5 cores, the TLS texts of Conn, and
  // "<layer>: i/o timeout" when a limit passes. A dial that finds the process (or the system) out
  // of descriptors waits for a connection to close and tries again, within its connect limit.
  void dial(DialRequest request, const DialLimits& limits, DialCallback done) override;

  loop::EventLoop& loop() { return loop_; }

 private:
  friend class DialJob;
  std::unique_ptr<DialJob> release(DialJob* job);
  // Dials out of descriptors wait in line, oldest first. A connection of ours that closes wakes
  // them later in this turn; so does a timer now and then, for descriptors freed elsewhere (name
  // lookups, other processes when the system ran out). Woken dials go in order until one finds
  // none again; it keeps its place.
  void queueForDescriptor(DialJob* job);
  void stopWaiting(DialJob* job);
  void descriptorFreed();
  void wakeWaiting();

  loop::EventLoop& loop_;
  std::unique_ptr<Resolver> resolver_;
  std::unordered_map<DialJob*, std::unique_ptr<DialJob>> jobs_;  // dials in flight
  std::deque<DialJob*> waiting_;
  bool waking_ = false;
  bool out_again_ = false;     // while waking: a woken dial found no descriptor
  bool wake_pending_ = false;  // waking the line is deferred
  loop::TimerId retry_ = 0;
  loop::Liveness liveness_;  // last: connections that close tell the dialer while it lives
};

}  // namespace larkspur::net
