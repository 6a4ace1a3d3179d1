/*
 * Writes the client's upgrade request as text and judges the server's answer to it. One key string
 * links both halves: it goes out in buildUpgradeRequest, and checkUpgradeResponse later derives
 * the expected accept value from the same string. Both feed methods take bytes in pieces and
 * return how many they used, so the caller knows where the unread rest begins. checkCompression
 * looks at neither status nor accept value, so it belongs after a successful checkUpgradeResponse.
 */
#include "ws/handshake.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/sha1.h"
#include "base/version.h"

namespace larkspur::ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Splits on `sep`, trimming each piece of spaces and tabs.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into `s`, so the text behind it must outlive the result.
  std::vector<std::string_view> parts;
  const auto add = [&](std::string_view piece) { parts.push_back(piece); };
  forEachListElement(s, add, sep);
  return parts;
}

bool hasToken(const ResponseHead& head, std::string_view name, std::string_view token) {
  const auto values = head.values(name);
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view value) { return hasListToken(value, token); });
}

}  // namespace

std::string makeKey(const std::array<std::byte, 16>& random) {
  return base64(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string acceptKey(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  // The key is hashed as base64 text, not decoded. The 20 raw digest bytes are then encoded, which
  // gives 28 characters.
  input.append(key).append(kGuid);
  const std::array<std::uint8_t, 20> digest = sha1(input);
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

Result<std::size_t> ResponseHeadParser::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (!done_) {
    auto step = parser_.feed(bytes.substr(used));
    if (!step) {
      if (parser_.errorKind() == h1::ErrorKind::HeadTooLarge) {
        return fail("response head too large");
      }
      return step.error();
    }
    used += step->Consumed;
    // Any event but Head leaves done_ false, and the caller comes back with more bytes.
    if (step->What != h1::ResponseParser::Event::Head) break;
    done_ = true;
  }
  return used;
}

BodyReader::BodyReader(const ResponseHead& head, std::size_t limit) : limit_(limit) {
  // A body without framing we can read, or one we want none of, is over before it starts.
  done_ = limit == 0 || !parser_.startBody(head);
  // A turn without bytes lets a body that the parser can already call finished set done_ here,
  // before the caller waits for input.
  feed({});
}

void BodyReader::keep(std::string_view bytes) {
  // body_ must not be longer than limit_, or the subtraction would wrap. With a limit of 1024 and
  // 1020 bytes held, a piece of 10 adds 4 and sets done_.
  body_.append(bytes.substr(0, limit_ - body_.size()));
  if (body_.size() >= limit_) done_ = true;
}

std::size_t BodyReader::feed(std::string_view bytes) {
  std::size_t used = 0;
  while (!done_) {
    auto step = parser_.feed(bytes.substr(used));
    if (!step) {
      // Damaged framing: the body ends where it starts, and the bytes given are spent.
      done_ = true;
      return bytes.size();
    }
    used += step->Consumed;
    if (step->What == h1::ResponseParser::Event::Body) {
      keep(step->Data);
    } else if (step->What == h1::ResponseParser::Event::Done) {
      done_ = true;
    } else {
      break;
    }
  }
  return used;
}

Result<void> checkUpgradeResponse(const ResponseHead& head, std::string_view key) {
  const auto accept = head.values("Sec-WebSocket-Accept");
  // The emptiness test must stand before accept.front().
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
      if (!equalFoldAscii(parts.front(), "permessage-deflate")) continue;
      bool server_no_takeover = false;
      bool client_no_takeover = false;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        // Cuts off a value: "server_max_window_bits=10" becomes "server_max_window_bits", which
        // matches neither flag and is ignored. Without '=', find gives npos and the whole piece
        // stays.
        const auto param = trimAscii(parts[i].substr(0, parts[i].find('=')), kHttpBlanks);
        server_no_takeover |= equalFoldAscii(param, "server_no_context_takeover");
        client_no_takeover |= equalFoldAscii(param, "client_no_context_takeover");
      }
      if (!server_no_takeover || !client_no_takeover) {
        return fail("websocket: invalid compression negotiation");
      }
      // The first permessage-deflate element decides; later ones are not read.
      return true;
    }
  }
  return false;
}

}  // namespace larkspur::ws
