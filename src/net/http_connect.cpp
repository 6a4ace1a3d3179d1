#include "net/http_connect.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/base64.h"
#include "base/version.h"

namespace larkspur::net {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" then major and minor version digits, as HTTP/1.x proxies write it.
bool validProtocol(std::string_view proto) {
  return proto.size() == 8 && proto.substr(0, 5) == "HTTP/" && isDigit(proto[5]) &&
         proto[6] == '.' && isDigit(proto[7]);
}

}  // namespace

std::string buildConnectRequest(std::string_view host_port,
                                const std::optional<ProxyCredentials>& credentials) {
  std::string out;
  out.append("CONNECT ").append(host_port).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host_port).append("\r\n");
  out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (credentials) {
    out.append("Proxy-Authorization: Basic ")
        .append(base64(credentials->Username + ":" + credentials->Password))
        .append("\r\n");
  }
  out.append("\r\n");
  return out;
}

Result<std::size_t> ConnectReplyReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (!done_ && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    const std::size_t nl = rest.find('\n');
    const std::size_t take = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (head_size_ + take > kMaxHead) return fail("proxy: CONNECT answer head too large");
    head_size_ += take;
    used += take;
    if (nl == std::string_view::npos) {
      line_.append(rest);
      break;
    }
    line_.append(rest.substr(0, nl));
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    auto r = takeLine(line_);
    line_.clear();
    if (!r) return r.error();
  }
  return used;
}

Result<void> ConnectReplyReader::takeLine(std::string_view line) {
  if (!have_status_) {
    const std::size_t sp = line.find(' ');
    const std::string_view proto = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const bool code_ok = rest.size() >= 3 && isDigit(rest[0]) && isDigit(rest[1]) &&
                         isDigit(rest[2]) && (rest.size() == 3 || rest[3] == ' ');
    if (sp == std::string_view::npos || !validProtocol(proto) || !code_ok) {
      return fail("proxy: malformed HTTP status line: " + std::string(line));
    }
    status_ = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    reason_ = rest.size() > 4 ? std::string(rest.substr(4)) : std::string();
    have_status_ = true;
    return ok();
  }
  if (line.empty()) {
    done_ = true;
    return ok();
  }
  // A folded continuation line belongs to the header before it; there is none before the first.
  const bool continuation = line.front() == ' ' || line.front() == '\t';
  const std::size_t colon = line.find(':');
  if (continuation ? !have_header_ : (colon == 0 || colon == std::string_view::npos)) {
    return fail("proxy: malformed HTTP header line: " + std::string(line));
  }
  have_header_ = true;
  return ok();
}

Result<void> ConnectReplyReader::verdict() const {
  if (status_ == 200) return ok();
  if (reason_.empty()) return fail("proxy: CONNECT refused with status " + std::to_string(status_));
  return fail(reason_);
}

Result<std::unique_ptr<Stream>> httpConnect(std::unique_ptr<Stream> stream,
                                            std::string_view host_port,
                                            const std::optional<ProxyCredentials>& credentials) {
  if (auto w = stream->writeAll(buildConnectRequest(host_port, credentials)); !w) {
    stream->close();
    return w.error();
  }
  ConnectReplyReader reader;
  std::array<char, 4096> buf{};
  std::string leftover;
  while (!reader.done()) {
    auto n = stream->read(buf);
    if (!n) {
      stream->close();
      return n.error();
    }
    if (*n == 0) {
      stream->close();
      return fail("proxy: unexpected EOF reading CONNECT answer");
    }
    const std::string_view got(buf.data(), *n);
    auto used = reader.feed(got);
    if (!used) {
      stream->close();
      return used.error();
    }
    leftover = std::string(got.substr(*used));
  }
  if (auto v = reader.verdict(); !v) {
    stream->close();
    return v.error();
  }
  if (leftover.empty()) return stream;
  return std::unique_ptr<Stream>(
      std::make_unique<PrefixedStream>(std::move(leftover), std::move(stream)));
}

PrefixedStream::PrefixedStream(std::string prefix, std::unique_ptr<Stream> inner)
    : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

Result<std::size_t> PrefixedStream::read(std::span<char> buf) {
  if (offset_ < prefix_.size()) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - offset_);
    std::copy_n(prefix_.data() + offset_, n, buf.data());
    offset_ += n;
    if (offset_ == prefix_.size()) {
      prefix_.clear();
      offset_ = 0;
    }
    return n;
  }
  return inner_->read(buf);
}

Result<void> PrefixedStream::writeAll(std::string_view bytes) { return inner_->writeAll(bytes); }

void PrefixedStream::setDeadline(Deadline deadline) { inner_->setDeadline(deadline); }

void PrefixedStream::close() { inner_->close(); }

}  // namespace larkspur::net
