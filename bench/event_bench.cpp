// Event decoding and history printing throughput, with nlohmann::json::parse on the same bytes as
// the reference. Goals: decoding at least 3x the reference on both inputs, and at least 400 MB/s
// on the event with a 1 MiB body. Figures are in MB/s (10^6 bytes per second) of input read, or of
// text printed.
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_string.h"
#include "event/base64.h"
#include "event/webhook_event.h"

namespace {

using larkspur::appendBase64;
using larkspur::JsonEscaping;

// A webhook delivery of about 2 KB: ten headers and a small JSON body.
std::string typicalEvent() {
  const std::string payload =
      R"({"ref":"refs/heads/main","before":"6113728f27ae82c7b1a177c8d03f9e96e0adf246",)"
      R"("after":"76ae82c7b1a177c8d03f9e96e0adf2466113728f","repository":{"id":1296269,)"
      R"("full_name":"octo/hello-world","private":false,"owner":{"login":"octo","id":1}},)"
      R"("pusher":{"name":"octo","email":"octo@example.com"},"commits":[{"id":"76ae82c7",)"
      R"("message":"Fix the frobnicator when the widget count is zero","timestamp":)"
      R"("2026-12-15T14:01:39Z","author":{"name":"Octo Cat","email":"octo@example.com"},)"
      R"("added":[],"removed":[],"modified":["src/frob.c","README.md"]},{"id":"b1a177c8",)"
      R"("message":"Document the zero widget case","timestamp":"2026-12-15T14:03:02Z",)"
      R"("author":{"name":"Octo Cat","email":"octo@example.com"},"added":["docs/zero.md"],)"
      R"("removed":[],"modified":[]}],"head_commit":{"id":"b1a177c8","tree_id":"f9e96e0a"},)"
      R"("compare":"https://example.com/octo/hello-world/compare/6113728f27ae...b1a177c8d03f",)"
      R"("sender":{"login":"octo","id":1,"avatar_url":"https://avatars.example.com/u/1?v=4",)"
      R"("type":"User","site_admin":false}})";
  // The payload travels as base64, whose alphabet holds no quotes or backslashes, so the text can
  // be put between the quotes of the outer JSON string without escaping.
  std::string body;
  appendBase64(body, payload);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "*/*"},
      {"Content-Type", "application/json"},
      {"User-Agent", "GitHub-Hookshot/044aadd"},
      {"X-GitHub-Delivery", "72d3162e-cc78-11e3-81ab-4c9367dc0958"},
      {"X-GitHub-Event", "push"},
      {"X-GitHub-Hook-ID", "292430182"},
      {"X-GitHub-Hook-Installation-Target-ID", "79929171"},
      {"X-GitHub-Hook-Installation-Target-Type", "repository"},
      {"X-Hub-Signature-256",
       "sha256=d57c68ca6f92289e6987922ff26938930f6e66a2d161ef06abdf1859230aa23c"},
      {"X-Forwarded-For", "140.82.115.0, 10.0.0.12, 10.0.3.4, 192.168.100.200"},
  };
  std::string out =
      R"({"id":"3f1c2a9e-5b7d-4e8f-9a0b-1c2d3e4f5a6b","method":"POST","path":"/hooks/github",)"
      R"("query":"source=github&attempt=1","headers":{)";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.push_back(',');
    larkspur::appendJsonString(out, headers[i].first, JsonEscaping::HtmlSafe);
    out.append(":[");
    larkspur::appendJsonString(out, headers[i].second, JsonEscaping::HtmlSafe);
    out.append("]");
  }
  out.append(R"(},"body":")").append(body).append(R"("})");
  return out;  // 1,953 bytes
}

std::string largeBodyEvent() {
  // A fixed seed gives the same bytes on every run, so results stay comparable between runs.
  std::mt19937 gen(1);
  std::string bytes(std::size_t{1} << 20, '\0');
  // The cast keeps the low 8 bits of each 32-bit draw.
  for (auto& b : bytes) b = static_cast<char>(gen());
  std::string out = R"({"id":"big","method":"PUT","path":"/upload","query":"","headers":{)"
                    R"("Content-Type":["application/octet-stream"]},"body":")";
  // Base64 writes 4 characters for every 3 bytes, so 1,048,576 bytes become about 1.4 million
  // characters, and the few bytes of JSON around them hardly count.
  appendBase64(out, bytes);
  out.append("\"}");
  return out;
}

void setThroughput(benchmark::State& state, std::size_t bytes) {
  const auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // Given beside the library's own bytes-per-second figure because that one is printed in binary
  // units, while the goals are in units of 10^6 bytes.
  state.counters["MB/s"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.counters["input_bytes"] = static_cast<double>(bytes);
}

// The decoded event is local to the loop body, so its destruction is timed along with the
// decoding; the reference below pays for its value in the same way.
void decodeOurs(benchmark::State& state, const std::string& message) {
  for ([[maybe_unused]] auto _ : state) {
    auto event = larkspur::event::decodeEvent(message);
    if (!event) state.SkipWithError(event.error().Text.c_str());
    benchmark::DoNotOptimize(event);
  }
  setThroughput(state, message.size());
}

void decodeReference(benchmark::State& state, const std::string& message) {
  for ([[maybe_unused]] auto _ : state) {
    // With its default arguments parse() throws on malformed input, so there is no result to
    // check. It leaves the body as base64 text.
    auto value = nlohmann::json::parse(message);
    benchmark::DoNotOptimize(value);
  }
  setThroughput(state, message.size());
}

// The message is built as an argument, before the timed loop starts, and the temporary lives until
// the call returns.
void BM_DecodeTypical(benchmark::State& state) { decodeOurs(state, typicalEvent()); }
void BM_DecodeTypicalNlohmann(benchmark::State& state) { decodeReference(state, typicalEvent()); }
void BM_DecodeLargeBody(benchmark::State& state) { decodeOurs(state, largeBodyEvent()); }
void BM_DecodeLargeBodyNlohmann(benchmark::State& state) {
  decodeReference(state, largeBodyEvent());
}

// Decoding the event and copying it 1,000 times happen before the loop; only the printing is
// timed.
void BM_PrintHistory1000(benchmark::State& state) {
  auto event = larkspur::event::decodeEvent(typicalEvent());
  const larkspur::event::EventList list = std::vector(1000, *event);
  std::size_t printed = 0;
  for ([[maybe_unused]] auto _ : state) {
    std::string text = larkspur::event::encodeHistory(list);
    // Every pass prints the same list, so the size kept from the last one stands for each
    // iteration.
    printed = text.size();
    benchmark::DoNotOptimize(text);
  }
  setThroughput(state, printed);
}

// The body alone: base64 of 900 bytes (a replayed event's body) and of 1 MiB.
void BM_Base64Decode(benchmark::State& state) {
  std::mt19937 gen(2);
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  for (auto& b : bytes) b = static_cast<char>(gen());
  std::string text;
  appendBase64(text, bytes);
  for ([[maybe_unused]] auto _ : state) {
    auto decoded = larkspur::event::decodeBase64(text);
    if (!decoded) state.SkipWithError(decoded.error().Text.c_str());
    benchmark::DoNotOptimize(decoded);
  }
  // Throughput counts the base64 text read, not the bytes that come out: 900 bytes are 1,200
  // characters of input.
  setThroughput(state, text.size());
}

// 900 is a multiple of 3, so its text ends on a full group of four characters; 1 << 20 leaves one
// byte over, so that run also goes through a partial last group.
BENCHMARK(BM_Base64Decode)->Arg(900)->Arg(1 << 20);
BENCHMARK(BM_DecodeTypical);
BENCHMARK(BM_DecodeTypicalNlohmann);
BENCHMARK(BM_DecodeLargeBody);
BENCHMARK(BM_DecodeLargeBodyNlohmann);
BENCHMARK(BM_PrintHistory1000);

}  // namespace
