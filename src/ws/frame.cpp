#include "ws/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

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

// Below this capacity a string doubles at once: copying half a mebibyte is quick.
constexpr std::size_t kSpreadGrowthFrom = std::size_t{1} << 20;

void MessageBuffer::reserve(std::size_t size) {
  bytes_.reserve(size);
  sized_ = true;
}

void MessageBuffer::append(std::string_view bytes) {
  const std::size_t capacity = bytes_.capacity();
  if (!growing_ && !sized_ && capacity >= kSpreadGrowthFrom && capacity < max_size_ &&
      bytes_.size() + bytes.size() > capacity / 2) {
    // Half full: from here on the bytes move over to a string twice as large, two for each new
    // one, and have all moved by the time this one is full. Past half the largest size, the next
    // string has that size, so that both together never hold more than the largest message.
    const std::size_t doubled = capacity * 2;
    next_.reserve(doubled > max_size_ / 2 ? max_size_ : doubled);
    moved_ = 0;
    growing_ = true;
  }
  if (growing_ && bytes.size() > capacity - bytes_.size()) {
    // An append larger than the room left: finish the move now.
    next_.append(bytes_, moved_);
    bytes_.swap(next_);
    std::string().swap(next_);
    growing_ = false;
  }
  bytes_.append(bytes);
  if (growing_) moveAhead(2 * bytes.size());
}

void MessageBuffer::moveAhead(std::size_t amount) {
  const std::size_t n = std::min(amount, bytes_.size() - moved_);
  next_.append(bytes_, moved_, n);
  moved_ += n;
  if (moved_ < bytes_.size()) return;
  bytes_.swap(next_);
  std::string().swap(next_);
  growing_ = false;
}

std::string MessageBuffer::take() {
  std::string message;
  message.swap(bytes_);
  std::string().swap(next_);
  moved_ = 0;
  growing_ = false;
  sized_ = false;
  return message;
}

void MessageBuffer::giveBack(std::string spent) {
  if (!bytes_.empty() || growing_ || spent.capacity() > kKeptCapacity ||
      spent.capacity() <= bytes_.capacity()) {
    return;
  }
  spent.clear();
  bytes_.swap(spent);
}

namespace {

// Inflated bytes one feed() call produces at most, so that a small compressed piece that
// inflates to much more does not hold the reading up for long.
constexpr std::size_t kInflatePerFeed = std::size_t{256} << 10;
constexpr std::size_t kInflateChunk = std::size_t{64} << 10;

}  // namespace

// Per-message deflate without context takeover: one raw deflate stream per message, reset in
// between.
struct FrameDecoder::Inflater {
  z_stream Stream{};
  bool Ready = false;
  bool Ended = false;  // the stream ended before the message did: the rest is ignored
  std::vector<char> Out = std::vector<char>(kInflateChunk);

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (Ready) ::inflateEnd(&Stream);
  }
};

FrameDecoder::FrameDecoder(bool compression, std::size_t max_message)
    : compression_(compression), max_message_(max_message), message_(max_message) {}

FrameDecoder::~FrameDecoder() = default;
FrameDecoder::FrameDecoder(FrameDecoder&& other) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&& other) noexcept = default;

Error FrameDecoder::failed(Error error, std::optional<CloseDue> close) {
  close_due_ = std::move(close);
  error_ = std::move(error);
  return *error_;
}

Error FrameDecoder::failWith(std::string text, std::optional<CloseDue> close) {
  return failed(Error{"websocket: " + std::move(text)}, std::move(close));
}

Error FrameDecoder::tooBig() {
  return failWith("message too big: over " + std::to_string(max_message_) + " bytes",
                  CloseDue{kCloseMessageTooBig, "message too big"});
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
  std::size_t inflate_budget = kInflatePerFeed;
  for (;;) {
    if (state_ != State::Payload) {
      auto ready = readHeader(bytes, used);
      if (!ready) return ready.error();
      if (!*ready) return Step{used, std::nullopt};
    }
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
    const std::string_view part = bytes.substr(used, take);
    if (isControl(static_cast<std::uint8_t>(op_))) {
      control_.append(part);
    } else if (message_compressed_) {
      auto taken = inflateSome(part, inflate_budget);
      if (!taken) return taken.error();
      take = *taken;
    } else {
      message_.append(part);
    }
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
  if (!found.empty()) return failWith(found, CloseDue{kCloseProtocolError, found});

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
  if (remaining_ > kMax) return failWith("read limit exceeded");

  const auto op = static_cast<std::uint8_t>(op_);
  if (isControl(op)) {
    control_.clear();
  } else {
    if (isData(op)) {
      message_open_ = true;
      message_op_ = op_;
      message_compressed_ = rsv1_ && compression_;
      message_length_ = 0;
    }
    if (remaining_ > kMax - message_length_) return failWith("read limit exceeded");
    // Counted as announced, so a frame too large fails before its bytes arrive. A compressed
    // message counts here too: its inflated size alone would let an endless stream of empty
    // blocks through.
    message_length_ += remaining_;
    if (message_length_ > max_message_) return tooBig();
    if (isData(op) && message_compressed_) {
      if (auto r = startInflating(); !r) return r;
    } else if (isData(op) && fin_) {
      // Never more than the usual limit ahead of the bytes, whatever limit a test sets.
      message_.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kMaxMessageSize)));
    }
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
          const std::string text = "bad close code " + std::to_string(close.Code);
          return failWith(text, CloseDue{kCloseProtocolError, text});
        }
        close.Payload = control_.substr(2);
        if (!validUtf8(close.Payload)) {
          const std::string text = "invalid utf8 payload in close frame";
          return failWith(text, CloseDue{kCloseProtocolError, text});
        }
      }
      return Step{used, std::move(close)};
    }
    default:
      break;
  }
  if (!fin_) return Step{used, std::nullopt};
  message_open_ = false;
  if (message_compressed_) {
    if (auto r = finishInflating(); !r) return r.error();
  }
  return Step{used, Incoming{message_op_, message_.take(), 0}};
}

Result<void> FrameDecoder::startInflating() {
  if (!inflater_) {
    auto inflater = std::make_unique<Inflater>();
    if (inflateInit2(&inflater->Stream, -15) != Z_OK)
      return failed(Error{"inflate: out of memory"});
    inflater->Ready = true;
    inflater_ = std::move(inflater);
  }
  return ok();
}

Result<int> FrameDecoder::inflateStep(std::size_t& budget) {
  z_stream& zs = inflater_->Stream;
  std::vector<char>& out = inflater_->Out;
  // Room up to the limit; once it is reached, one more byte tells whether the message passes it.
  const std::size_t left = max_message_ - message_.size();
  const std::size_t room = std::max<std::size_t>(1, std::min({out.size(), budget, left}));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(room);  // at most kInflateChunk
  const int rc = ::inflate(&zs, Z_NO_FLUSH);
  const std::size_t produced = room - zs.avail_out;
  if (produced > left) return tooBig();
  message_.append(std::string_view(out.data(), produced));
  budget -= std::min(budget, produced);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    return failed(Error{std::string("inflate: ") + (zs.msg != nullptr ? zs.msg : "corrupt input")});
  }
  return rc;
}

Result<std::size_t> FrameDecoder::inflateSome(std::string_view input, std::size_t& budget) {
  if (inflater_->Ended) return input.size();
  z_stream& zs = inflater_->Stream;
  // zlib counts in 32 bits: a larger piece goes in over several calls.
  const std::size_t offered = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
  // zlib only reads through next_in.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(offered);
  while (zs.avail_in > 0 && budget > 0) {
    auto rc = inflateStep(budget);
    if (!rc) return rc.error();
    if (*rc == Z_STREAM_END) {
      inflater_->Ended = true;
      return input.size();
    }
    if (*rc == Z_BUF_ERROR) break;  // no progress possible; not expected with input and room
  }
  return offered - zs.avail_in;
}

Result<void> FrameDecoder::finishInflating() {
  Inflater& inflater = *inflater_;
  if (!inflater.Ended) {
    // The sender strips the empty stored block that ends its flush; putting it back, followed by
    // a final empty stored block, lets a complete message end the deflate stream cleanly.
    static constexpr std::string_view kTail("\x00\x00\xff\xff\x01\x00\x00\xff\xff", 9);
    inflater.Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kTail.data()));
    inflater.Stream.avail_in = static_cast<uInt>(kTail.size());
    // What is left to come out is what the last few bits and the tail decode to: a few KiB.
    std::size_t budget = max_message_;
    for (;;) {
      auto rc = inflateStep(budget);
      if (!rc) return rc.error();
      if (*rc == Z_STREAM_END) break;
      if (*rc == Z_BUF_ERROR) return failed(Error{"inflate: unexpected EOF"});
    }
  }
  ::inflateReset(&inflater.Stream);
  inflater.Ended = false;
  return ok();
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

}  // namespace larkspur::ws
