// Socket helpers shared by the blocking TCP code and the loop-driven connection and dialer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tcp.h"

struct ares_addrinfo;

namespace larkspur::net {

// The system's text for an errno value, as one lower-case phrase ("connection refused").
std::string errnoText(int err);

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
