// TCP: deadline-bounded name lookup and connect, keep-alive tuning, and the TcpStream.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/result.h"
#include "net/stream.h"

namespace larkspur::net {

// The time-out cause every layer of this module reports when a deadline passes.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

// True when the error was caused by a passed deadline (its text ends in "i/o timeout").
bool isTimeout(const Error& error);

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

// Resolves `host` (an IP literal or a name; no port) to its addresses, in the resolver's order,
// with `port` filled in. Gives up at `deadline`. `dns_servers` ("127.0.0.1:5353,...") overrides
// the system's name servers (a test seam; empty keeps the system configuration). Errors:
// "lookup <host>: no such host", "lookup <host>: i/o timeout", "lookup <host>: <resolver text>".
Result<std::vector<SocketAddress>> lookupHost(std::string_view host, std::uint16_t port,
                                              Deadline deadline, std::string_view dns_servers = {});

// A connected TCP socket. Reads and writes wait with poll(2) until the deadline; writes use
// MSG_NOSIGNAL. Error texts: "read tcp <local>-><remote>: <cause>" and "write tcp ...: <cause>",
// where the cause is the system's text or "i/o timeout".
class TcpStream : public Stream {
 public:
  explicit TcpStream(int fd);  // takes ownership of a connected, non-blocking socket
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<std::size_t> read(std::span<char> buf) override;
  Result<void> writeAll(std::string_view bytes) override;
  void setDeadline(Deadline deadline) override;
  void close() override;

  int fd() const { return fd_; }

 private:
  Error failure(std::string_view op, std::string_view cause) const;
  void closeFd();

  int fd_;
  Deadline deadline_ = kNoDeadline;
  bool drained_ = false;  // the last read took less than asked: the socket was empty then
  std::string local_;
  std::string remote_;
};

// Connects to host:port before `deadline`: name lookup, then each address in order (each gets an
// even share of the time left, at least 2 s when that much is left). Keep-alive is switched on.
// Errors: the lookup texts, "dial tcp <address>: connect: <cause>", "dial tcp <address>: i/o
// timeout", "dial tcp <host>:<port>: invalid port" when the port is not 1..65535.
Result<std::unique_ptr<TcpStream>> dialTcp(std::string_view host, std::string_view port,
                                           Deadline deadline);

}  // namespace larkspur::net
