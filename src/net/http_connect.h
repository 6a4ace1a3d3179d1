// HTTP CONNECT tunnels through a proxy: the request and a reader for the answer; net::Tunnel
// drives them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "h1/response_parser.h"

namespace larkspur::net {

// User name and password for Proxy-Authorization.
struct ProxyCredentials {
  std::string Username;
  std::string Password;
};

// The CONNECT request for `host_port` ("example.com:443", "[::1]:80"): request line, Host,
// User-Agent, and Proxy-Authorization (Basic) only when credentials are given, then an empty line.
std::string buildConnectRequest(std::string_view host_port,
                                const std::optional<ProxyCredentials>& credentials);

// Reads the proxy's answer head (status line and header lines up to the empty line) from bytes
// fed in pieces, never consuming a byte beyond the head, with the client's one HTTP/1 reader. The
// body of a refusal is not read; an interim (1xx) head is taken as the answer.
class ConnectReplyReader {
 public:
  // The head may not exceed this many bytes.
  static constexpr std::size_t kMaxHead = std::size_t{64} * 1024;

  // Consumes bytes up to the end of the head and returns how many it took. Errors:
  // "proxy: malformed HTTP status line: <line>", "proxy: malformed HTTP header line: <line>",
  // "proxy: CONNECT answer head too large".
  Result<std::size_t> feed(std::string_view bytes);

  bool done() const { return done_; }
  int status() const { return status_; }
  // The status line's text after the status code and one space; empty when none was sent.
  const std::string& reason() const { return reason_; }

  // Ok for status 200; otherwise the reason phrase, or "proxy: CONNECT refused with status <n>"
  // when the proxy sent none.
  Result<void> verdict() const;

 private:
  Error proxyError(const Error& error) const;

  h1::ResponseParser parser_{{.MaxHead = kMaxHead, .HeadOnly = true}};
  std::string status_line_;  // as received, for the error text; complete once it ends in LF
  bool done_ = false;
  int status_ = 0;
  std::string reason_;
};

}  // namespace larkspur::net
