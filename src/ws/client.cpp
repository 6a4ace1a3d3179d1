#include "ws/client.h"

#include <utility>

#include <openssl/rand.h>

#include "net/tcp.h"
#include "ws/handshake.h"

namespace larkspur::ws {
namespace {

constexpr std::size_t kReadChunk = std::size_t{32} * 1024;
constexpr std::string_view kUnexpectedEof =
    "websocket: close 1006 (abnormal closure): unexpected EOF";

OpenResult openFailure(net::Stream& stream, Error error,
                       std::optional<HttpAnswer> answer = std::nullopt) {
  stream.close();
  return OpenResult{std::nullopt, std::move(error), std::move(answer)};
}

}  // namespace

Result<void> secureRandom(std::span<std::byte> out) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return fail("random source: RAND_bytes failed");
  }
  return ok();
}

Connection::Connection(std::unique_ptr<net::Stream> stream, std::string buffered, bool compression,
                       RandomFunction random, NowFunction now)
    : stream_(std::move(stream)),
      buffer_(std::move(buffered)),
      chunk_(kReadChunk),
      decoder_(compression),
      random_(std::move(random)),
      now_(std::move(now)) {}

Result<Message> Connection::failRead(Error error) {
  error_ = std::move(error);
  return *error_;
}

Result<void> Connection::writeControl(Opcode op, std::string_view payload) {
  if (close_sent_) return fail("websocket: close sent");
  if (write_stalled_) return fail("websocket: an earlier write timed out");
  std::array<std::byte, 4> mask{};
  if (auto r = random_(mask); !r) return r;
  if (op == Opcode::Close) close_sent_ = true;
  stream_->setDeadline(now_() + kControlWriteTimeout);
  auto written = stream_->writeAll(encodeFrame(op, payload, mask));
  stream_->setDeadline(net::kNoDeadline);
  return written;
}

Result<std::optional<Message>> Connection::handle(Incoming& event) {
  switch (event.Op) {
    case Opcode::Ping:
      // A failed pong ends the read, unless a close has gone out already or the write only ran
      // out of time: a relay that pings but has stopped reading is no reason to end the session.
      // Part of the pong may be on the wire then, so nothing more is written on this connection.
      if (write_stalled_) return std::optional<Message>();
      if (auto r = writeControl(Opcode::Pong, event.Payload); !r && !close_sent_) {
        if (!net::isTimeout(r.error())) return r.error();
        write_stalled_ = true;
      }
      return std::optional<Message>();
    case Opcode::Pong:
      return std::optional<Message>();
    case Opcode::Close: {
      const std::string answer =
          event.Code == kCloseNoStatus ? std::string() : closePayload(event.Code, "");
      static_cast<void>(writeControl(Opcode::Close, answer));  // a failed answer changes nothing
      return Error{closeErrorText(event.Code, event.Payload)};
    }
    default:
      return std::optional<Message>(Message{event.Op, std::move(event.Payload)});
  }
}

Result<Message> Connection::readMessage() {
  if (error_) return *error_;
  for (;;) {
    const std::string_view buffered = buffer_;
    while (pos_ < buffered.size()) {
      auto step = decoder_.feed(buffered.substr(pos_));
      if (!step) {
        if (const auto& due = decoder_.closeDue()) {
          std::string payload = closePayload(due->Code, due->Reason);
          payload.resize(std::min(payload.size(), kMaxControlPayload));
          static_cast<void>(writeControl(Opcode::Close, payload));  // the read fails either way
        }
        return failRead(step.error());
      }
      pos_ += step->Used;
      if (!step->Completed) continue;
      auto handled = handle(*step->Completed);
      if (!handled) return failRead(handled.error());
      if (*handled) return std::move(**handled);
    }
    buffer_.clear();
    pos_ = 0;
    auto n = stream_->read(chunk_);
    if (!n) return failRead(n.error());
    if (*n == 0) return failRead(Error{std::string(kUnexpectedEof)});
    buffer_.assign(chunk_.data(), *n);
  }
}

void Connection::close() { stream_->close(); }

OpenResult handshake(std::unique_ptr<net::Stream> stream, std::string_view request_target,
                     std::string_view host, std::string_view key, net::Deadline deadline,
                     const Options& options) {
  stream->setDeadline(deadline);
  if (auto w = stream->writeAll(buildUpgradeRequest(request_target, host, key)); !w) {
    return openFailure(*stream, w.error());
  }

  std::vector<char> chunk(4096);
  ResponseHeadParser parser;
  std::string rest;
  bool got_any = false;
  while (!parser.done()) {
    auto n = stream->read(chunk);
    if (!n) return openFailure(*stream, n.error());
    if (*n == 0) return openFailure(*stream, Error{got_any ? "unexpected EOF" : "EOF"});
    got_any = true;
    const std::string_view bytes(chunk.data(), *n);
    auto used = parser.feed(bytes);
    if (!used) return openFailure(*stream, used.error());
    rest.assign(bytes.substr(*used));
  }

  const ResponseHead& head = parser.head();
  if (auto checked = checkUpgradeResponse(head, key); !checked) {
    // Keep the start of the refusal's body for the caller to show; a read error or the opening
    // deadline just ends it early.
    BodyReader body(head);
    body.feed(rest);
    while (!body.done()) {
      auto n = stream->read(chunk);
      if (!n || *n == 0) break;
      body.feed(std::string_view(chunk.data(), *n));
    }
    return openFailure(*stream, checked.error(), HttpAnswer{head.Status, std::move(body.body())});
  }
  auto compression = checkCompression(head);
  if (!compression) return openFailure(*stream, compression.error(), HttpAnswer{head.Status, {}});

  stream->setDeadline(net::kNoDeadline);
  return OpenResult{
      Connection(std::move(stream), std::move(rest), *compression, options.Random, options.Now),
      Error{}, std::nullopt};
}

}  // namespace larkspur::ws
