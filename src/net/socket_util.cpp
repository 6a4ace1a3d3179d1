/*
 * Converts socket addresses to and from text, copies them out of c-ares answers and applies
 * best-effort socket and process settings. Addresses travel as SocketAddress: literalAddress()
 * fills one complete with its port, while those from ipAddresses() can be given theirs with
 * setPort(). Ports are in host order as parameters and in network order inside the struct.
 */
#include "net/socket_util.h"

#include <array>
#include <cstring>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "url/url.h"

namespace larkspur::net {

namespace {

// Drops the result, so an option the kernel refuses does not keep enableKeepAlive() from setting
// the later ones.
void setOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

void enableKeepAlive(int fd) {
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(KeepAlive::kIdle.count()));
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(KeepAlive::kInterval.count()));
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KeepAlive::kCount);
  // This option takes milliseconds, unlike the idle time and interval above, which are in seconds;
  // count() passes 90000 here.
  setOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(KeepAlive::kUserTimeout.count()));
}

std::string socketName(int fd, bool peer) {
  SocketAddress a;
  // Goes in as the room in Storage and comes back as the size of the address. Left at its default
  // of 0, the call would store no address bytes.
  a.Length = sizeof(a.Storage);
  auto* sa = reinterpret_cast<sockaddr*>(&a.Storage);
  const int r = peer ? ::getpeername(fd, sa, &a.Length) : ::getsockname(fd, sa, &a.Length);
  return r == 0 ? formatAddress(a) : std::string("?");
}

std::string formatAddress(const SocketAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.Storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.Storage);
    inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    return url::HostPort::join(text.data(), std::to_string(ntohs(v4->sin_port)));
  }
  if (address.Storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.Storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    return url::HostPort::join(text.data(), std::to_string(ntohs(v6->sin6_port)));
  }
  return "?";
}

std::vector<SocketAddress> ipAddresses(const ares_addrinfo* result) {
  std::vector<SocketAddress> out;
  if (result == nullptr) return out;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    // The size check keeps the memcpy below within Storage.
    if (n->ai_addr == nullptr || n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.Storage, n->ai_addr, n->ai_addrlen);
    a.Length = static_cast<socklen_t>(n->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

// Tries IPv4 first, then IPv6. Family, port and Length are set only after a match; the IPv6 flow
// info and scope id are not written, so `out` should come in zeroed, as a default SocketAddress
// is.
bool literalAddress(const std::string& host, std::uint16_t port, SocketAddress& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.Storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.Length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.Storage);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.Length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Needs the family to be set already: a default SocketAddress, or one of another family, is left
// unchanged.
void setPort(SocketAddress& address, std::uint16_t port) {
  if (address.Storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.Storage)->sin_port = htons(port);
  } else if (address.Storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.Storage)->sin6_port = htons(port);
  }
}

std::string resolverText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_ENODATA:
      return "no such host";
    default: {
      std::string text = ares_strerror(status);
      // Lowers only a leading ASCII capital: 'D' (68) becomes 'd' (100).
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
      return text;
    }
  }
}

void raiseDescriptorLimit() {
  rlimit limit{};
  // A soft limit already at the hard one needs no call; otherwise 1024 of 4096, say, becomes 4096.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));  // best effort
}

}  // namespace larkspur::net
