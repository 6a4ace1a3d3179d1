#include "log/sampler.h"

namespace larkspur::log {

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 2166136261U;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  return hash;
}

bool Sampler::admit(Level level, std::string_view message, std::int64_t now) {
  const int row_number = static_cast<int>(level) + 1;
  const auto row = static_cast<std::size_t>(row_number);
  Counter& counter = counters_.at(row)[fnv1a32(message) & (kBuckets - 1)];
  std::uint64_t n = 0;
  std::int64_t reset_at = counter.ResetAt.load();
  if (reset_at > now) {
    n = counter.Count.fetch_add(1) + 1;
  } else {
    // The window is over: open a new one. Of several threads racing here, the one whose
    // compare-and-swap succeeds is entry 1; the others count on in its window.
    counter.Count.store(1);
    if (counter.ResetAt.compare_exchange_strong(reset_at, now + kWindowNanos)) {
      n = 1;
    } else {
      n = counter.Count.fetch_add(1) + 1;
    }
  }
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace larkspur::log
