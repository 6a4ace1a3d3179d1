// Reading speed of the session's hot path: server frames decoded into whole messages, each then
// decoded as a webhook event. Goal: more than 500,000 one-kilobyte events a second on one core.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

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
  static const std::string bytes = [] {
    const std::string frame = serverFrame(oneKilobyteEvent());
    std::string all;
    for (int i = 0; i < kMessages; ++i) all += frame;
    return all;
  }();
  return bytes;
}

template <bool kDecodeEvents>
void readMessages(benchmark::State& state) {
  const std::string& bytes = wire();
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::int64_t count = 0;
  for (auto _ : state) {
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
      if constexpr (kDecodeEvents) {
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
BENCHMARK(BM_FrameDecoder1KB)->Arg(32 * 1024)->Arg(1400);
BENCHMARK(BM_FrameDecoderAndEvent1KB)->Arg(32 * 1024)->Arg(1400);

}  // namespace
