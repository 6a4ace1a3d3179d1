#include "ws/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "base/utf8.h"

namespace larkspur::ws {
namespace {

bool isControl(std::uint8_t op) { return op >= 8 && op <= 10; }
bool isData(std::uint8_t op) { return op == 1 || op == 2; }

// The description a close error carries after the code, if the code has one.
std::string_view closeDescription(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

}  // namespace

FrameDecoder::FrameDecoder(bool compression) : compression_(compression) {}

Result<Step> FrameDecoder::failWith(std::string text, bool send_close) {
  if (send_close) violation_ = text;
  error_ = Error{"websocket: " + std::move(text)};
  return *error_;
}

bool FrameDecoder::collectHeader(std::string_view bytes, std::size_t& used) {
  const std::size_t want = state_ == State::Header ? 2 : 2 + length_bytes_;
  const std::size_t take = std::min(want - header_have_, bytes.size() - used);
  std::memcpy(header_.data() + header_have_, bytes.data() + used, take);
  header_have_ += take;
  used += take;
  return header_have_ == want;
}

Result<bool> FrameDecoder::readHeader(std::string_view bytes, std::size_t& used) {
  if (state_ == State::Header) {
    if (!collectHeader(bytes, used)) return false;
    if (auto r = startFrame(); !r) return r.error();
    state_ = State::Length;
  }
  if (!collectHeader(bytes, used)) return false;
  if (auto r = lengthComplete(); !r) return r.error();
  return true;
}

Result<Step> FrameDecoder::feed(std::string_view bytes) {
  if (error_) return *error_;
  std::size_t used = 0;
  for (;;) {
    if (state_ != State::Payload) {
      auto ready = readHeader(bytes, used);
      if (!ready) return ready.error();
      if (!*ready) return Step{used, std::nullopt};
    }
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
    std::string& target = isControl(static_cast<std::uint8_t>(op_)) ? control_ : message_;
    target.append(bytes.substr(used, take));
    remaining_ -= take;
    used += take;
    if (remaining_ > 0) return Step{used, std::nullopt};
    auto step = frameComplete(used);
    if (!step || step->Completed) return step;
  }
}

Result<void> FrameDecoder::startFrame() {
  const unsigned char b0 = header_[0];
  const unsigned char b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  rsv1_ = (b0 & 0x40) != 0;
  const auto op = static_cast<std::uint8_t>(b0 & 0x0f);
  const unsigned len7 = b1 & 0x7fU;

  std::string found;
  auto add = [&found](std::string_view what) {
    if (!found.empty()) found += ", ";
    found += what;
  };
  if (rsv1_ && !compression_) add("RSV1 set");
  if ((b0 & 0x20) != 0) add("RSV2 set");
  if ((b0 & 0x10) != 0) add("RSV3 set");
  if (op == 0) {
    if (!message_open_) add("continuation after FIN");
  } else if (isData(op)) {
    if (message_open_) add("data before FIN");
  } else if (isControl(op)) {
    if (len7 > kMaxControlPayload) add("len > 125 for control");
    if (!fin_) add("FIN not set on control");
  } else {
    add("bad opcode " + std::to_string(op));
  }
  if ((b1 & 0x80) != 0) add("bad MASK");
  if (!found.empty()) return failWith(std::move(found), true).error();

  op_ = static_cast<Opcode>(op);
  length_bytes_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  remaining_ = len7;
  return ok();
}

Result<void> FrameDecoder::lengthComplete() {
  if (length_bytes_ > 0) {
    remaining_ = 0;
    for (std::size_t i = 0; i < length_bytes_; ++i) remaining_ = (remaining_ << 8) | header_[2 + i];
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (remaining_ > kMax) return failWith("read limit exceeded", false).error();

  const auto op = static_cast<std::uint8_t>(op_);
  if (isControl(op)) {
    control_.clear();
  } else {
    if (isData(op)) {
      message_open_ = true;
      message_op_ = op_;
      message_compressed_ = rsv1_ && compression_;
      message_.clear();
      message_length_ = 0;
    }
    if (remaining_ > kMax - static_cast<std::uint64_t>(message_length_)) {
      return failWith("read limit exceeded", false).error();
    }
    message_length_ += static_cast<std::int64_t>(remaining_);
  }
  state_ = State::Payload;
  return ok();
}

Result<Step> FrameDecoder::frameComplete(std::size_t used) {
  state_ = State::Header;
  header_have_ = 0;
  length_bytes_ = 0;
  switch (op_) {
    case Opcode::Ping:
    case Opcode::Pong: {
      Step step{used, Incoming{op_, std::move(control_), 0}};
      control_.clear();
      return step;
    }
    case Opcode::Close: {
      Incoming close{Opcode::Close, "", kCloseNoStatus};
      if (control_.size() >= 2) {
        close.Code = (static_cast<unsigned char>(control_[0]) << 8) |
                     static_cast<unsigned char>(control_[1]);
        if (!acceptedCloseCode(close.Code)) {
          return failWith("bad close code " + std::to_string(close.Code), true);
        }
        close.Payload = control_.substr(2);
        if (!validUtf8(close.Payload)) return failWith("invalid utf8 payload in close frame", true);
      }
      return Step{used, std::move(close)};
    }
    default:
      break;
  }
  if (!fin_) return Step{used, std::nullopt};
  message_open_ = false;
  if (!message_compressed_) {
    Step step{used, Incoming{message_op_, std::move(message_), 0}};
    message_.clear();
    return step;
  }
  auto inflated = inflateMessage(message_);
  message_.clear();
  if (!inflated) {
    error_ = inflated.error();
    return *error_;
  }
  return Step{used, Incoming{message_op_, std::move(*inflated), 0}};
}

std::string encodeFrame(Opcode op, std::string_view payload, std::array<std::byte, 4> mask_key) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  for (std::byte b : mask_key) out.push_back(static_cast<char>(b));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask_key[i % 4])));
  }
  return out;
}

std::string closePayload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  text += closeDescription(code);
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

bool acceptedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

Result<std::string> inflateMessage(std::string_view compressed) {
  // The sender strips the empty stored block that ends its flush; putting it back, followed by a
  // final empty stored block, lets a complete message end the deflate stream cleanly.
  static constexpr std::string_view kTail("\x00\x00\xff\xff\x01\x00\x00\xff\xff", 9);
  std::string in;
  in.reserve(compressed.size() + kTail.size());
  in.append(compressed).append(kTail);

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return fail("inflate: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::size_t chunk = std::max<std::size_t>(4096, compressed.size() * 2);
  Result<std::string> result = fail("inflate: unexpected EOF");
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + chunk - zs.avail_out);
    if (rc == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = fail(std::string("inflate: ") + (zs.msg != nullptr ? zs.msg : "corrupt input"));
      break;
    }
    chunk = std::min<std::size_t>(chunk * 2, std::size_t{1} << 24);
  }
  inflateEnd(&zs);
  return result;
}

}  // namespace larkspur::ws
