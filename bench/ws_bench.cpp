// Reading speed of the session's hot path: server frames decoded into whole messages, each then
// decoded as a webhook event. Goal: more than 500,000 one-kilobyte events a second on one core.
// Then the largest message the client takes, to show how long one feed() call can hold the
// reading up while such a message comes in.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "event/webhook_event.h"
#include "ws/frame.h"

namespace {

constexpr int kMessages = 1000;

// A webhook event of about 1 KB in its JSON form, with a base64 body.
std::string oneKilobyteEvent() {
  std::string event =
      R"({"id":"6c0f7d1e-3a4b-4c5d-8e9f-0a1b2c3d4e5f","method":"POST","path":"/hooks/github",)"
      R"("query":"source=relay&attempt=1","headers":{"Accept":["*/*"],)"
      R"("Content-Type":["application/json"],"User-Agent":["GitHub-Hookshot/abc123"],)"
      R"("X-Github-Delivery":["72d3162e-cc78-11e3-81ab-4c9367dc0958"],)"
      R"("X-Github-Event":["pull_request"]},"body":")";
  const std::size_t body_size = (1024 - event.size() - 2) / 4 * 4;
  for (std::size_t i = 0; i < body_size; ++i)
    event += "eyJhY3Rpb24iOiJvcGVuZWQiLCJudW1iZXIiOjQy"[i % 40];
  return event + "\"}";
}

std::string serverFrame(std::string_view payload) {
  std::string out{'\x81'};
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return out.append(payload);
}

// kMessages frames back to back, as they would sit in the read buffer.
const std::string& wire() {
  static const std::string kBytes = [] {
    const std::string frame = serverFrame(oneKilobyteEvent());
    std::string all;
    for (int i = 0; i < kMessages; ++i) all += frame;
    return all;
  }();
  return kBytes;
}

template <bool DecodeEvents>
void readMessages(benchmark::State& state) {
  const std::string& bytes = wire();
  const auto piece = static_cast<std::size_t>(state.range(0));
  std::int64_t count = 0;
  for ([[maybe_unused]] auto _ : state) {
    larkspur::ws::FrameDecoder decoder;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto step = decoder.feed(rest.substr(0, piece));
      if (!step) {
        state.SkipWithError(step.error().Text.c_str());
        return;
      }
      rest.remove_prefix(step->Used);
      if (!step->Completed) continue;
      if constexpr (DecodeEvents) {
        auto event = larkspur::event::decodeEvent(step->Completed->Payload);
        if (!event) {
          state.SkipWithError(event.error().Text.c_str());
          return;
        }
        benchmark::DoNotOptimize(event);
      }
      ++count;
    }
  }
  state.SetItemsProcessed(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

void BM_FrameDecoder1KB(benchmark::State& state) { readMessages<false>(state); }
void BM_FrameDecoderAndEvent1KB(benchmark::State& state) { readMessages<true>(state); }

// Pieces of 32 KiB match the driver's read size; 1400 bytes is one TCP segment at a time.
constexpr std::int64_t kReadSize = std::int64_t{32} * 1024;
BENCHMARK(BM_FrameDecoder1KB)->Arg(kReadSize)->Arg(1400);
BENCHMARK(BM_FrameDecoderAndEvent1KB)->Arg(kReadSize)->Arg(1400);

constexpr std::size_t kLargeMessage = std::size_t{256} << 20;
constexpr std::size_t kLargePiece = std::size_t{64} << 10;
constexpr std::size_t kLargeFragment = std::size_t{1} << 20;

// One data frame header with the 64-bit length form; `first` holds FIN, RSV1 and the opcode.
std::string frameHeader(unsigned char first, std::size_t length) {
  std::string out{static_cast<char>(first), static_cast<char>(127)};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  return out;
}

// Base64 text of pseudo-random bytes: what a large webhook body looks like on the wire, and
// about as compressible (deflate keeps three quarters of it).
std::string largeText() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(kLargeMessage, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15U;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = kAlphabet[state % kAlphabet.size()];
  }
  return text;
}

// Raw deflate as a per-message-deflate sender produces it: sync flush, the 00 00 ff ff tail cut.
std::string deflateRaw(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out - 4);
  deflateEnd(&zs);
  return out;
}

// The message as one frame, or in fragments of 1 MiB (RSV1 on the first when compressed).
std::string largeWire(std::string_view payload, bool compressed, bool fragmented) {
  const unsigned char rsv1 = compressed ? 0x40 : 0;
  if (!fragmented) return frameHeader(0x81 | rsv1, payload.size()).append(payload);
  std::string wire;
  wire.reserve(payload.size() + payload.size() / kLargeFragment * 10 + 10);
  for (std::size_t at = 0; at < payload.size(); at += kLargeFragment) {
    const std::string_view part = payload.substr(at, kLargeFragment);
    const bool first = at == 0;
    const bool last = at + part.size() == payload.size();
    const unsigned char head = (last ? 0x80 : 0) | (first ? 0x01 | rsv1 : 0x00);
    wire += frameHeader(head, part.size());
    wire += part;
  }
  return wire;
}

// Arguments: compressed (0/1), fragmented (0/1). Counters: the longest feed() call in
// milliseconds, and the bytes of the message read per second.
void BM_LargeMessage(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const bool fragmented = state.range(1) != 0;
  static const std::string kText = largeText();
  static const std::string kPacked = deflateRaw(kText);
  const std::string wire = largeWire(compressed ? kPacked : kText, compressed, fragmented);
  std::chrono::steady_clock::duration longest{};
  for ([[maybe_unused]] auto _ : state) {
    larkspur::ws::FrameDecoder decoder(compressed);
    std::string_view rest = wire;
    bool whole = false;
    while (!rest.empty()) {
      const auto started = std::chrono::steady_clock::now();
      auto step = decoder.feed(rest.substr(0, kLargePiece));
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
      if (!step) {
        state.SkipWithError(step.error().Text.c_str());
        return;
      }
      rest.remove_prefix(step->Used);
      if (step->Completed) whole = step->Completed->Payload.size() == kText.size();
    }
    if (!whole) {
      state.SkipWithError("the message did not come out whole");
      return;
    }
  }
  state.counters["longest_feed_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}

BENCHMARK(BM_LargeMessage)
    ->ArgNames({"compressed", "fragmented"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
