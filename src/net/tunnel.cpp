/*
 * Carries a proxy exchange forward in resumable steps: send the pending request, read the answer,
 * and return false whenever the connection has nothing more to give or take. Progress lives in the
 * members, so a later call continues mid-request or mid-answer. Which of reply_ and socks_ the
 * factory filled decides the path: CONNECT sends once, while SOCKS5 alternates sends and reads
 * until its core is done.
 */
#include "net/tunnel.h"

#include <algorithm>
#include <array>
#include <utility>

#include "net/socket_util.h"

namespace larkspur::net {

Tunnel Tunnel::connect(std::string request) {
  Tunnel tunnel;
  tunnel.out_ = std::move(request);
  tunnel.reply_.emplace();
  return tunnel;
}

Result<Tunnel> Tunnel::socks5(std::string proxy_address,
                              std::optional<Socks5Credentials> credentials, std::string_view host,
                              std::uint16_t port) {
  Tunnel tunnel;
  tunnel.socks_.emplace(std::move(proxy_address), std::move(credentials));
  auto greeting = tunnel.socks_->start(host, port);
  if (!greeting) return greeting.error();
  tunnel.out_ = std::move(*greeting);
  return tunnel;
}

Result<bool> Tunnel::step(Transport& transport) {
  return socks_ ? socksStep(transport) : connectStep(transport);
}

Error Tunnel::timedOut() const {
  const Error timeout{std::string(kTimeoutText)};
  if (!socks_) return Error{"proxy: reading CONNECT answer: " + timeout.Text};
  // Unsent bytes mean the request was still going out, so the write is blamed; otherwise the
  // tunnel was waiting for a reply.
  return out_pos_ < out_.size() ? socks_->writeFailed(timeout) : socks_->readFailed(timeout);
}

Result<bool> Tunnel::flush(Transport& transport) {
  while (out_pos_ < out_.size()) {
    const IoResult r = transport.write(std::string_view{out_}.substr(out_pos_));
    if (r.Err) return *r.Err;
    if (r.WouldBlock) return false;
    out_pos_ += r.Bytes;
  }
  return true;
}

Result<bool> Tunnel::connectStep(Transport& transport) {
  auto flushed = flush(transport);
  if (!flushed || !*flushed) return flushed;
  std::array<char, 4096> buf{};
  while (!reply_->done()) {
    const IoResult r = transport.read(buf);
    if (r.Err) return *r.Err;
    if (r.WouldBlock) return false;
    if (r.Eof) return Error{"proxy: unexpected EOF reading CONNECT answer"};
    const std::string_view got(buf.data(), r.Bytes);
    auto used = reply_->feed(got);
    if (!used) return used.error();
    if (reply_->done()) {
      if (auto verdict = reply_->verdict(); !verdict) return verdict.error();
      behind_ = std::string(got.substr(*used));
      break;
    }
    // A short read is taken as a drained connection, so 7 bytes into the 4096-byte buffer end the
    // step without another read; a full buffer may have more behind it and loops.
    if (r.Bytes < buf.size()) return false;
  }
  return true;
}

Result<bool> Tunnel::socksStep(Transport& transport) {
  std::array<char, 256> buf{};
  while (true) {
    auto flushed = flush(transport);
    if (!flushed) return socks_->writeFailed(flushed.error());
    if (!*flushed) return false;
    if (socks_->done()) return true;
    // Exactly what the current field needs, so no byte of the tunnel is taken here.
    const std::size_t want = std::min(socks_->wanted(), buf.size());
    const IoResult r = transport.read(std::span<char>(buf.data(), want));
    if (r.Err) return socks_->readFailed(*r.Err);
    if (r.WouldBlock) return false;
    if (r.Eof) return socks_->endOfStream();
    auto fed = socks_->feed(std::string_view(buf.data(), r.Bytes));
    if (!fed) return fed.error();
    if (!fed->Output.empty()) {
      // The flush at the top of the loop has sent the old request whole, so it can be replaced;
      // the position restarts at 0, or the new request would lose its first bytes.
      out_ = std::move(fed->Output);
      out_pos_ = 0;
    }
  }
}

}  // namespace larkspur::net
