// Test helper: a loopback proxy that speaks SOCKS5 or HTTP CONNECT, records what the client
// said, and relays the tunnel to one fixed loopback port whatever address was asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspur::testing {

// A listening TCP socket on 127.0.0.1 at a free port, which `port` receives.
inline int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero from the initialization, which makes the kernel pick a free one at bind;
  // getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// One background thread accepts clients and serves them one after another: it reads the greeting,
// records it, answers with success and relays until either side closes. A later client's greeting
// replaces the earlier one, so a test should read greeting() before it connects again.
class TunnelProxy {
 public:
  // The socket is already listening when the thread starts, so port() can be used and connected to
  // as soon as the constructor returns.
  explicit TunnelProxy(int relay_to) : relay_to_(relay_to) {
    listener_ = listenOnLoopback(16, port_);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the listener is closed, because run() still polls that descriptor.
  // The polling loops look at stop_ again after at most 50 ms without traffic.
  ~TunnelProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return port_; }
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
    for (int tries = 0; out.size() < n && tries < 100 && !stop_; ++tries) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      // The read is capped at the bytes still wanted, so whatever the client sent beyond them
      // stays in the socket for the next read or the relay.
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out.size() == n;
  }

  static std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
      out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  }

  // run() has already consumed the version byte, so the first byte read here is the number of
  // offered methods. Username and password are requested if the client offers that method, and are
  // recorded without being compared with anything.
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
    // These four bytes are version, command, a reserved byte and the address type. Type 3 is a
    // name preceded by its length; otherwise 4 or 16 raw address bytes follow, which the summary
    // shows in hex.
    if (!readExact(fd, b, 4)) return false;
    const int atyp = b[3];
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
    // The port arrives high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080. The casts keep
    // bytes above 127 from counting as negative.
    summary += " atyp=" + std::to_string(atyp) + " host=" + (atyp == 3 ? host : hex(host)) +
               " port=" +
               std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                              static_cast<unsigned char>(port[1]));
    // Recording comes before the reply, so a client that has seen the tunnel open finds its
    // greeting already stored.
    record(summary);
    ::send(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
    return true;
  }

  // `first` is the byte run() read to tell the protocols apart. Reading on byte by byte stops
  // right after the empty line, so no tunnel data is swallowed with the head.
  bool connectHead(int fd, char first) {
    std::string head(1, first);
    std::string b;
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
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(relay_to_));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      return;
    }
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        // A hangup or error is handled through recv as well, which first delivers any remaining
        // data and then returns 0 or less to end the relay.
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

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string first;
      // The first byte decides the protocol: 5 is the SOCKS version, and anything else is taken as
      // the start of an HTTP head.
      if (readExact(fd, first, 1) &&
          (first[0] == '\x05' ? socks5(fd) : connectHead(fd, first[0]))) {
        relay(fd);
      }
      ::close(fd);
    }
  }

  int relay_to_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body and not in the initializer list, so the mutex and greeting
  // declared below already exist when run() begins.
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string greeting_;
};

}  // namespace larkspur::testing
