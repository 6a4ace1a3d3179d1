// Socket helpers of the loop-driven connection, resolver and dialer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

struct ares_addrinfo;

namespace larkspur::net {

// The cause every layer of this module reports when a time limit passes.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

// Keep-alive timing for every connection. An open subscription has no read time limit and sends
// nothing of its own, so these probes are what notices a peer that vanished without closing:
// 30 s of silence, then a probe every 10 s, and after 6 unanswered ones the connection fails,
// 90 s after the last sign of life. The user timeout caps unacknowledged sends (a pong or close
// written to a peer that is gone) at the same 90 s, so both paths agree.
struct KeepAlive {
  static constexpr std::chrono::seconds kIdle{30};
  static constexpr std::chrono::seconds kInterval{10};
  static constexpr int kCount = 6;
  static constexpr std::chrono::milliseconds kUserTimeout{90'000};
};

// A resolved socket address.
struct SocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
};

// "127.0.0.1:80" or "[::1]:80".
std::string formatAddress(const SocketAddress& address);

// Switches TCP keep-alive on with the KeepAlive timing. Best effort: a kernel without one of the
// options still gives a working connection.
void enableKeepAlive(int fd);

// "ip:port" of the socket's own end (peer false) or of its peer; "?" when unknown.
std::string socketName(int fd, bool peer);

// Fills `out` when `host` is an IPv4 or IPv6 literal (no brackets).
bool literalAddress(const std::string& host, std::uint16_t port, SocketAddress& out);

// Sets the port of an IPv4 or IPv6 address.
void setPort(SocketAddress& address, std::uint16_t port);

// The IPv4 and IPv6 addresses of a c-ares answer, in its order, ports unset.
std::vector<SocketAddress> ipAddresses(const ares_addrinfo* result);

// The resolver's status as a lookup error's cause ("no such host" for every kind of absent name).
std::string resolverText(int status);

// Raises the soft limit on open files to the hard limit, as servers do at start-up: every replay
// held by a slow target holds a descriptor, and the soft limit a process starts with (often 1024)
// is far below what the system allows. Best effort: on failure the limit stays as it was.
void raiseDescriptorLimit();

}  // namespace larkspur::net
