// Test helper: a loopback proxy that speaks SOCKS5 or HTTP CONNECT, records what the client
// said, and relays the tunnel to one fixed loopback port whatever address was asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"
#include "support/thread_server.h"

namespace larkspur::testsupport {

class TunnelProxy {
 public:
  explicit TunnelProxy(int relay_to) : relay_to_(relay_to) {}
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return server_.port(); }
  // What the client sent before the tunnel opened: the CONNECT head, or for SOCKS5 a summary
  // "methods=<hex> user=<u> pass=<p> atyp=<n> host=<h> port=<n>".
  std::string greeting() const {
    const std::lock_guard lock(mutex_);
    return greeting_;
  }

 private:
  // Reads exactly n bytes, waiting at most a few seconds in all.
  bool readExact(int fd, std::string& out, std::size_t n) {
    out.clear();
    // At most 100 polls of 50 ms give a limit of about 5 s, and the short polls let a stopping
    // server be noticed. Zero bytes succeed at once.
    for (int tries = 0; out.size() < n && tries < 100 && !server_.stopping(); ++tries) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      // Asks for no more than is still missing, so bytes that follow stay in the socket for the
      // next reader.
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out.size() == n;
  }

  static std::string hex(const std::string& bytes) {
    std::string out;
    // The unsigned type keeps the table index within 0 to 15; byte 0xAB becomes "ab".
    for (unsigned char c : bytes)
      out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  }

  bool socks5(int fd) {
    std::string b;
    std::string summary;
    if (!readExact(fd, b, 1)) return false;
    std::string methods;
    if (!readExact(fd, methods, static_cast<unsigned char>(b[0]))) return false;
    summary += "methods=" + hex(methods);
    const bool auth = methods.find('\x02') != std::string::npos;
    ::send(fd, auth ? "\x05\x02" : "\x05\x00", 2, MSG_NOSIGNAL);
    if (auth) {
      std::string user;
      std::string pass;
      if (!readExact(fd, b, 2) || !readExact(fd, user, static_cast<unsigned char>(b[1]))) {
        return false;
      }
      if (!readExact(fd, b, 1) || !readExact(fd, pass, static_cast<unsigned char>(b[0]))) {
        return false;
      }
      summary += " user=" + user + " pass=" + pass;
      ::send(fd, "\x01\x00", 2, MSG_NOSIGNAL);
    }
    if (!readExact(fd, b, 4)) return false;
    const int atyp = static_cast<unsigned char>(b[3]);
    std::string host;
    if (atyp == 3) {
      if (!readExact(fd, b, 1) || !readExact(fd, host, static_cast<unsigned char>(b[0]))) {
        return false;
      }
    } else if (!readExact(fd, host, atyp == 1 ? 4 : 16)) {
      return false;
    }
    std::string port;
    if (!readExact(fd, port, 2)) return false;
    summary += " atyp=" + std::to_string(atyp) + " host=" + (atyp == 3 ? host : hex(host)) +
               " port=" +
               std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                              static_cast<unsigned char>(port[1]));
    record(summary);
    ::send(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
    return true;
  }

  bool connectHead(int fd, char first) {
    std::string head(1, first);
    std::string b;
    // Reading single bytes leaves whatever follows the blank line in the socket for relay.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!readExact(fd, b, 1)) return false;
      head += b;
    }
    record(head);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    return true;
  }

  void record(const std::string& text) {
    const std::lock_guard lock(mutex_);
    greeting_ = text;
  }

  void relay(int client) {
    const int upstream = connectLoopback(static_cast<std::uint16_t>(relay_to_));
    if (upstream < 0) return;
    while (!server_.stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // A hangup or error also leads to recv, whose result of 0 or less then ends the relay.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[16384];
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    ::close(upstream);
  }

  void serve(int fd) {
    std::string first;
    // A SOCKS5 client opens with version byte 5; any other byte is taken as the start of an HTTP
    // head and handed on, since it has left the socket.
    if (readExact(fd, first, 1) && (first[0] == '\x05' ? socks5(fd) : connectHead(fd, first[0]))) {
      relay(fd);
    }
  }

  int relay_to_;
  mutable std::mutex mutex_;
  std::string greeting_;
  // Last: its threads use the members above.
  ThreadServer server_{ThreadServer::kAnyNumber, [this](int fd) { serve(fd); }};
};

}  // namespace larkspur::testsupport
