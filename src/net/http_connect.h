// HTTP CONNECT tunnels through a proxy: the request, a reader for the answer, and the driver.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "h1/response_parser.h"
#include "net/stream.h"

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

// Sends the CONNECT request over `stream` (connected to the proxy) and reads the answer. On 200 it
// returns the tunnel: a stream that first yields any bytes the proxy sent right behind its answer.
// Otherwise it closes `stream` and fails with ConnectReplyReader's texts, or with
// "proxy: unexpected EOF reading CONNECT answer", or a read or write error of `stream`.
Result<std::unique_ptr<Stream>> httpConnect(std::unique_ptr<Stream> stream,
                                            std::string_view host_port,
                                            const std::optional<ProxyCredentials>& credentials);

// A stream that yields `prefix` before reading from `inner`.
class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner);
  Result<std::size_t> read(std::span<char> buf) override;
  Result<void> writeAll(std::string_view bytes) override;
  void setDeadline(Deadline deadline) override;
  void close() override;

 private:
  std::string prefix_;
  std::size_t offset_ = 0;
  std::unique_ptr<Stream> inner_;
};

}  // namespace larkspur::net
