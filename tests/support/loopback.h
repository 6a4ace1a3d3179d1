// Sockets of the test process on loopback addresses: a listener (or a bound datagram socket) on
// a free port, a port where nothing listens, and a blocking connection to a loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace larkspur::testsupport {

// A TCP listener on a free port of a loopback address ("127.0.0.1", "127.0.0.2", "::1"), closed
// when destroyed. Throws std::runtime_error when the address cannot be bound.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64, const std::string& address = "127.0.0.1");
  // A UDP socket bound the same way, for servers that answer datagrams.
  static LoopbackListener udp(const std::string& address = "127.0.0.1");
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", "[::1]:<port>".
  std::string hostPort() const;
  void close();
  // Waits up to `limit` for one connection; -1 when none came.
  int accept(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  LoopbackListener(int type, int backlog, const std::string& address);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
};

// A port that was free a moment ago: nothing listens there, so connecting is refused.
std::uint16_t closedLoopbackPort();

// A blocking TCP connection to 127.0.0.1:port; -1 when it is refused.
int connectLoopback(std::uint16_t port);

}  // namespace larkspur::testsupport
