#include "net/http_connect.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/base64.h"
#include "base/version.h"

namespace larkspur::net {

std::string buildConnectRequest(std::string_view host_port,
                                const std::optional<ProxyCredentials>& credentials) {
  std::string out;
  out.append("CONNECT ").append(host_port).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host_port).append("\r\n");
  out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  if (credentials) {
    out.append("Proxy-Authorization: ")
        .append(basicCredentials(credentials->Username, credentials->Password))
        .append("\r\n");
  }
  out.append("\r\n");
  return out;
}

Result<std::size_t> ConnectReplyReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (!done_) {
    const std::string_view rest = bytes.substr(used);
    if (status_line_.empty() || status_line_.back() != '\n') {
      const auto nl = rest.find('\n');
      status_line_.append(
          rest.substr(0, std::min(nl == std::string_view::npos ? rest.size() : nl + 1,
                                  kMaxHead + 1 - status_line_.size())));
    }
    auto step = parser_.feed(rest);
    if (!step) return proxyError(step.error());
    used += step->Consumed;
    if (step->What != h1::ResponseParser::Event::Head) break;
    done_ = true;
    status_ = parser_.head().Status;
    reason_ = parser_.head().Reason;
  }
  return used;
}

Error ConnectReplyReader::proxyError(const Error& error) const {
  switch (parser_.errorKind()) {
    case h1::ErrorKind::HeadTooLarge:
      return Error{"proxy: CONNECT answer head too large"};
    case h1::ErrorKind::FieldLine:
      return Error{"proxy: malformed HTTP header line: " +
                   error.Text.substr(h1::kFieldLineError.size())};
    case h1::ErrorKind::StatusLine: {
      std::string_view line = status_line_;
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Error{"proxy: malformed HTTP status line: " + std::string(line)};
    }
    default:
      return error;
  }
}

Result<void> ConnectReplyReader::verdict() const {
  if (status_ == 200) return ok();
  if (reason_.empty()) return fail("proxy: CONNECT refused with status " + std::to_string(status_));
  return fail(reason_);
}

}  // namespace larkspur::net
