// The JSON format's burst limiter: per level and message, the first 100 entries of each
// one-second window pass, then every 100th.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "log/logger.h"

namespace larkspur::log {

// 32-bit FNV-1a of the bytes; its low 12 bits pick a message's counter.
std::uint32_t fnv1a32(std::string_view bytes);

// Lock-free: each decision is a few atomic operations on one counter. Messages of one level
// whose hashes share the low 12 bits share a counter. About 450 KiB; keep it off the stack.
class Sampler {
 public:
  static constexpr std::size_t kBuckets = 4096;
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::int64_t kWindowNanos = 1'000'000'000;

  // Whether the entry made at `now` (nanoseconds since the Unix epoch) is written.
  bool admit(Level level, std::string_view message, std::int64_t now);

 private:
  struct Counter {
    std::atomic<std::int64_t> ResetAt{0};  // end of the current window
    std::atomic<std::uint64_t> Count{0};   // entries seen in it
  };
  std::array<std::array<Counter, kBuckets>, 7> counters_{};  // row = level number + 1
};

}  // namespace larkspur::log
