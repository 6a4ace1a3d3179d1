// Cost of log entries: one below the threshold, and written ones in both formats, with the heap
// allocations each written entry makes once the logger has warmed up (goal: none).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/format.h"
#include "log/logger.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every operator new in this program counts. The library's own operator new[] and operator
// delete build on this one and on free(), as they do on its default.
// Kept out of line so that the compiler does not pair the malloc inside with operator delete.
[[gnu::noinline]] void* operator new(std::size_t size) {  // NOLINT(misc-new-delete-overloads)
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;  // NOLINT(cppcoreguidelines-no-malloc)
  throw std::bad_alloc();
}

namespace {

using larkspur::log::Format;
using larkspur::log::Level;
using larkspur::log::Logger;

constexpr std::int64_t kT0 = 1749556987512345600;

struct DevNull {
  DevNull() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() { ::close(fd); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  int fd;
};

void logThreeFields(Logger& log, Level level) {
  using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)
  const auto fields = {larkspur::log::text("url", "http://127.0.0.1:8080/hook?x=1"),
                       larkspur::log::integer("status", 200),
                       larkspur::log::duration("backoff", 2s)};
  if (level == Level::Debug) {
    log.debug("replay", fields);
  } else {
    log.info("replay", fields);
  }
}

// Runs `entry` in the timed loop after one warm-up call and reports heap allocations per entry.
template <class Entry>
void measure(benchmark::State& state, Entry entry) {
  entry();
  const std::uint64_t before = allocations.load();
  for ([[maybe_unused]] auto _ : state) entry();
  state.counters["allocs_per_entry"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// Info and above to `fd`, at the wall clock unless `clock` is given.
larkspur::log::Options options(Format format, int fd, std::function<std::int64_t()> clock = {}) {
  larkspur::log::Options out;
  out.LineFormat = format;
  out.Fd = out.ErrorFd = fd;
  out.Clock = std::move(clock);
  return out;
}

void debugBelowThreshold(benchmark::State& state) {
  DevNull out;
  Logger log(options(Format::Console, out.fd));
  Logger* volatile target = &log;        // keeps the logger opaque to the optimiser between runs
  using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)
  for ([[maybe_unused]] auto _ : state) {
    target->debug("replay",
                  {larkspur::log::text("url", "http://127.0.0.1:8080/hook?x=1"),
                   larkspur::log::integer("status", 200), larkspur::log::duration("backoff", 2s)});
  }
}
BENCHMARK(debugBelowThreshold);

void infoConsole(benchmark::State& state) {
  DevNull out;
  Logger log(options(Format::Console, out.fd));
  measure(state, [&] { logThreeFields(log, Level::Info); });
}
BENCHMARK(infoConsole);

// The clock moves on by a second per entry, so that the sampler lets every entry through and the
// whole write path is measured.
void infoJson(benchmark::State& state) {
  DevNull out;
  std::int64_t now = kT0;
  Logger log(options(Format::Json, out.fd, [&now] { return now += 1'000'000'000; }));
  measure(state, [&] { logThreeFields(log, Level::Info); });
}
BENCHMARK(infoJson);

// A sustained burst of one message: after the first 100 per second nearly every entry is
// dropped by the sampler, the common case under load.
void infoJsonSampledBurst(benchmark::State& state) {
  DevNull out;
  Logger log(options(Format::Json, out.fd, [] { return kT0; }));
  measure(state, [&] { logThreeFields(log, Level::Info); });
}
BENCHMARK(infoJsonSampledBurst);

// Composing alone, without the write(2) that dominates a written entry: the logger's own share.
template <Format LineFormat>
void composeOnly(benchmark::State& state) {
  using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)
  const auto fields = {larkspur::log::text("url", "http://127.0.0.1:8080/hook?x=1"),
                       larkspur::log::integer("status", 200),
                       larkspur::log::duration("backoff", 2s)};
  const larkspur::log::Entry entry{
      Level::Info, kT0, "replay", larkspur::log::SourceLocation::current(), fields, std::nullopt};
  std::string line;
  measure(state, [&] {
    line.clear();
    if constexpr (LineFormat == Format::Json) {
      larkspur::log::composeJson(line, entry);
    } else {
      larkspur::log::composeConsole(line, entry);
    }
    benchmark::DoNotOptimize(line.data());
  });
}
BENCHMARK(composeOnly<Format::Console>);
BENCHMARK(composeOnly<Format::Json>);

}  // namespace
