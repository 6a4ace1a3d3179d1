/*
 * Opens sockets on numeric loopback addresses and lets the kernel choose the port. Both public
 * ways to build a listener end in the private constructor, which binds, listens for streams only,
 * and reads the port back. From then on the object owns the descriptor until it is moved from or
 * closed.
 */
#include "support/loopback.h"

#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace larkspur::testsupport {

LoopbackListener::LoopbackListener(int backlog, const std::string& address)
    : LoopbackListener(SOCK_STREAM, backlog, address) {}

LoopbackListener LoopbackListener::udp(const std::string& address) {
  return {SOCK_DGRAM, 0, address};
}

LoopbackListener::LoopbackListener(int type, int backlog, const std::string& address)
    : address_(address) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  // Both pointers view the same zeroed storage, so the port stays 0 in either family, which asks
  // the kernel for a free one.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    size = sizeof *v6;
  } else {
    throw std::runtime_error("loopback listener: not an address: " + address);
  }
  fd_ = ::socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
  auto* name = reinterpret_cast<sockaddr*>(&storage);
  if (fd_ < 0 || ::bind(fd_, name, size) != 0 ||
      (type == SOCK_STREAM && ::listen(fd_, backlog) != 0) ||
      ::getsockname(fd_, name, &size) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor is released
    // here.
    close();
    throw std::runtime_error("loopback listener: cannot listen on " + address);
  }
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

LoopbackListener::~LoopbackListener() { close(); }

// The source is left with -1, so its destructor closes nothing.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), address_(std::move(other.address_)) {}

std::string LoopbackListener::hostPort() const {
  // A colon marks IPv6, whose brackets keep the port apart: "::1" with port 8080 gives
  // "[::1]:8080".
  const bool v6 = address_.find(':') != std::string::npos;
  return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

// Resetting to -1 makes a second call, or the destructor after an explicit close, do nothing.
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int LoopbackListener::accept(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t closedLoopbackPort() {
  const LoopbackListener probe;
  return probe.port();
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace larkspur::testsupport
