// The HTTP/2 peer over TLS on a loopback port, for tests that go through the client's dialer and
// its choice of HTTP/2 by ALPN. Each connection is served on a thread of its own by a peer that
// `make` scripts for it, with a tick of its own that runs about every 20 ms while the connection
// lasts (answers that come with time). A connection ends once its peer has finished (a GOAWAY went
// and no stream is left: then what the client still sends is read and dropped until it closes too,
// so that no reset destroys the last bytes before the client has read them), when the client
// leaves, or when the server is destroyed. No read or write blocks a server thread for more than 2
// s.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/h2_peer.h"
#include "support/thread_server.h"
#include "support/tls_server.h"

namespace larkspur::testsupport {

class H2TlsServer {
 public:
  // One connection's peer and its tick (may be empty), both used on that connection's thread.
  struct Script {
    std::unique_ptr<H2Peer> Peer;
    std::function<void()> Tick;
  };
  // Scripts the `index`-th connection (from 0) when it comes, on its thread.
  using Make = std::function<Script(std::size_t index)>;

  // Trusted alone through the environment (SSL_CERT_FILE) from now on.
  explicit H2TlsServer(Make make) : make_(std::move(make)) { pki_.trust("ca.pem"); }
  H2TlsServer(const H2TlsServer&) = delete;
  H2TlsServer& operator=(const H2TlsServer&) = delete;

  int port() const { return server_.port(); }
  std::size_t connections() const { return connections_; }

 private:
  void serve(int fd) {
    Script script = make_(connections_++);
    H2Peer& peer = *script.Peer;
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(pki_.server()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::array<char, 16384> buf{};
    while (!server_.stopping()) {
      if (script.Tick) script.Tick();
      const std::string out = peer.produce();
      for (std::string_view rest = out; !rest.empty();) {
        const int n = SSL_write(ssl.get(), rest.data(), static_cast<int>(rest.size()));
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (peer.finished()) {
        SSL_shutdown(ssl.get());
        ::shutdown(fd, SHUT_WR);
        for (int i = 0;
             i < 100 && SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size())) > 0; ++i) {
        }
        return;
      }
      pollfd p{fd, POLLIN, 0};
      if (SSL_pending(ssl.get()) == 0 && ::poll(&p, 1, 20) <= 0) continue;
      const int got = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (got <= 0 || !peer.receive(std::string_view(buf.data(), static_cast<std::size_t>(got)))) {
        return;
      }
    }
  }

  Make make_;
  Pki pki_;
  std::atomic<std::size_t> connections_{0};
  // Last: its threads use the members above.
  ThreadServer server_{ThreadServer::kAnyNumber, [this](int fd) { serve(fd); }};
};

}  // namespace larkspur::testsupport
