#include "ws/handshake.h"

#include <algorithm>

#include <openssl/sha.h>

#include "base/base64.h"
#include "base/version.h"

namespace larkspur::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxChunkLine = 4096;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on `sep`, trimming each piece of spaces and tabs.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool hasToken(const ResponseHead& head, std::string_view name, std::string_view token) {
  for (auto value : head.values(name)) {
    for (auto piece : split(value, ',')) {
      if (equalsIgnoreCase(piece, token)) return true;
    }
  }
  return false;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/" major "." minor, both decimal.
bool validVersion(std::string_view proto) {
  if (proto.substr(0, 5) != "HTTP/") return false;
  proto.remove_prefix(5);
  const auto dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  const auto major = proto.substr(0, dot);
  const auto minor = proto.substr(dot + 1);
  return allDigits(major) && allDigits(minor) && major.size() <= 7 && minor.size() <= 7;
}

}  // namespace

std::string makeKey(const std::array<std::byte, 16>& random) {
  return base64(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string acceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key).append(kGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string buildUpgradeRequest(std::string_view request_target, std::string_view host,
                                std::string_view key) {
  std::string out;
  out.reserve(256 + request_target.size() + host.size());
  out.append("GET ").append(request_target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
  out.append("Sec-WebSocket-Version: 13\r\n");
  out.append("Upgrade: websocket\r\n");
  out.append(kClientHeader).append(": ").append(kVersion).append("\r\n");
  out.append("\r\n");
  return out;
}

std::vector<std::string_view> ResponseHead::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [field, value] : Headers) {
    if (equalsIgnoreCase(field, name)) found.emplace_back(value);
  }
  return found;
}

Result<std::size_t> ResponseHeadParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && !done_) {
    const auto newline = bytes.find('\n', used);
    const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (total_ + (end - used) > kMaxResponseHead) return fail("response head too large");
    line_.append(bytes.substr(used, end - used));
    total_ += end - used;
    used = end;
    if (newline == std::string_view::npos) break;
    std::string_view line(line_);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto taken = takeLine(line);
    line_.clear();
    if (!taken) return taken.error();
  }
  return used;
}

Result<void> ResponseHeadParser::takeLine(std::string_view line) {
  if (!status_seen_) {
    status_seen_ = true;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
      return fail("malformed HTTP response \"" + std::string(line) + "\"");
    }
    const auto proto = line.substr(0, space);
    auto status = line.substr(space + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    const auto code = status.substr(0, status.find(' '));
    if (!validVersion(proto)) return fail("malformed HTTP version \"" + std::string(proto) + "\"");
    if (code.size() != 3 || !allDigits(code)) {
      return fail("malformed HTTP status code \"" + std::string(code) + "\"");
    }
    head_.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return ok();
  }
  if (line.empty()) {
    done_ = true;
    return ok();
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (head_.Headers.empty()) return fail("malformed MIME header line: " + std::string(line));
    auto& value = head_.Headers.back().second;
    const auto more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return ok();
  }
  const auto colon = line.find(':');
  const auto name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
    return fail("malformed MIME header line: " + std::string(line));
  }
  head_.Headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  return ok();
}

BodyReader::BodyReader(const ResponseHead& head, std::size_t limit) : limit_(limit) {
  const int status = head.Status;
  if (status / 100 == 1 || status == 204 || status == 304 || limit == 0) {
    done_ = true;
    return;
  }
  const auto encodings = head.values("Transfer-Encoding");
  if (!encodings.empty()) {
    const auto last = split(encodings.back(), ',').back();
    if (equalsIgnoreCase(last, "chunked")) {
      mode_ = Mode::Chunked;
      return;
    }
  }
  const auto lengths = head.values("Content-Length");
  if (!lengths.empty() && allDigits(lengths.front()) && lengths.front().size() <= 18) {
    mode_ = Mode::Length;
    remaining_ = std::stoull(std::string(lengths.front()));
    done_ = remaining_ == 0;
  }
}

void BodyReader::keep(std::string_view bytes) {
  body_.append(bytes.substr(0, limit_ - body_.size()));
  if (body_.size() >= limit_) done_ = true;
}

std::size_t BodyReader::feed(std::string_view bytes) {
  if (done_) return 0;
  switch (mode_) {
    case Mode::Length: {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      keep(bytes.substr(0, take));
      remaining_ -= take;
      if (remaining_ == 0) done_ = true;
      return take;
    }
    case Mode::UntilEnd:
      keep(bytes);
      return bytes.size();
    case Mode::Chunked:
      return feedChunked(bytes);
  }
  return 0;
}

std::size_t BodyReader::feedChunked(std::string_view bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && !done_) {
    if (chunk_state_ == ChunkState::Data) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
      keep(bytes.substr(used, take));
      used += take;
      remaining_ -= take;
      if (remaining_ == 0) chunk_state_ = ChunkState::DataEnd;
      continue;
    }
    const auto newline = bytes.find('\n', used);
    const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    chunk_line_.append(bytes.substr(used, end - used));
    used = end;
    if (chunk_line_.size() > kMaxChunkLine) {
      done_ = true;
      break;
    }
    if (newline == std::string_view::npos) break;
    std::string_view line(chunk_line_);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (chunk_state_ == ChunkState::DataEnd) {
      done_ = !line.empty();
      chunk_state_ = ChunkState::Size;
    } else {
      const auto size = trim(line.substr(0, line.find(';')));
      const bool hex = !size.empty() && size.size() <= 15 &&
                       size.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      if (!hex) {
        done_ = true;
      } else {
        remaining_ = std::stoull(std::string(size), nullptr, 16);
        done_ = remaining_ == 0;
        chunk_state_ = ChunkState::Data;
      }
    }
    chunk_line_.clear();
  }
  return used;
}

Result<void> checkUpgradeResponse(const ResponseHead& head, std::string_view key) {
  const auto accept = head.values("Sec-WebSocket-Accept");
  const bool accepted = head.Status == 101 && hasToken(head, "Upgrade", "websocket") &&
                        hasToken(head, "Connection", "upgrade") && !accept.empty() &&
                        accept.front() == acceptKey(key);
  if (!accepted) return fail("websocket: bad handshake");
  return ok();
}

Result<bool> checkCompression(const ResponseHead& head) {
  for (auto value : head.values("Sec-WebSocket-Extensions")) {
    for (auto extension : split(value, ',')) {
      const auto parts = split(extension, ';');
      if (!equalsIgnoreCase(parts.front(), "permessage-deflate")) continue;
      bool server_no_takeover = false;
      bool client_no_takeover = false;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto param = trim(parts[i].substr(0, parts[i].find('=')));
        server_no_takeover |= equalsIgnoreCase(param, "server_no_context_takeover");
        client_no_takeover |= equalsIgnoreCase(param, "client_no_context_takeover");
      }
      if (!server_no_takeover || !client_no_takeover) {
        return fail("websocket: invalid compression negotiation");
      }
      return true;
    }
  }
  return false;
}

}  // namespace larkspur::ws
