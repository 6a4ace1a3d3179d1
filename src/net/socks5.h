// SOCKS5 client negotiation (RFC 1928, username/password of RFC 1929): a pure core; net::Tunnel
// drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::net {

// Credentials written in the proxy URL. Password nullopt means no ":" was written.
struct Socks5Credentials {
  std::string Username;
  std::optional<std::string> Password;
};

// The destination address of a CONNECT request as the proxy sees it: address type 1 (IPv4, also
// for IPv4-mapped IPv6 literals), 4 (IPv6) or 3 (domain name of at most 255 bytes), then the
// port in network byte order. Fails with "proxy: destination host name too long: <host>".
Result<std::string> encodeSocks5Destination(std::string_view host, std::uint16_t port);

// The client side of one negotiation, without I/O. The driver writes what start() and feed()
// return and reads exactly wanted() bytes at a time, so no tunnel byte is ever consumed here.
class Socks5Client {
 public:
  // proxy_address is the proxy URL's host and port as written; it appears in every error text.
  Socks5Client(std::string proxy_address, std::optional<Socks5Credentials> credentials);

  // Checks the destination port and returns the greeting: port 0 fails with "proxy: port number
  // out of range: 0". The host is checked only when the connect request is built, after the
  // greeting exchange.
  Result<std::string> start(std::string_view host, std::uint16_t port);

  // Bytes the current reply field still needs; 0 once the tunnel is open (or before start()).
  std::size_t wanted() const;

  // Consumes up to wanted() bytes of `in` (Consumed says how many) and returns in Output the
  // next request to write, if one is due. Fails with the proxy's refusal texts.
  struct Step {
    std::size_t Consumed = 0;
    std::string Output;
  };
  Result<Step> feed(std::string_view in);

  // True once the reply to the connect request has been read whole.
  bool done() const { return stage_ == Stage::Done; }

  // The error for a failed write of the request last returned, or a failed read of the current
  // reply field: the step prefix, the proxy address, ": " and the cause.
  Error writeFailed(const Error& cause) const;
  Error readFailed(const Error& cause) const;
  // A read failure because the proxy closed the stream: cause "EOF" at a field boundary,
  // "unexpected EOF" inside one.
  Error endOfStream() const;

 private:
  enum class Stage {
    Idle,
    GreetingReply,
    AuthReply,
    ConnectReply,
    DomainLength,
    Address,
    Port,
    Done,
  };

  Result<Step> finishField();
  Result<Step> onGreetingReply();
  Result<Step> onConnectReply();
  Result<Step> connectRequest();
  void expect(Stage stage, std::size_t size);
  std::string prefixed(std::string_view what) const;

  std::string address_;
  std::optional<Socks5Credentials> credentials_;
  std::uint16_t port_ = 0;
  std::string host_;
  Stage stage_ = Stage::Idle;
  std::string field_;     // bytes of the current reply field read so far
  std::size_t need_ = 0;  // full size of the current reply field
};

}  // namespace larkspur::net
