// Replay slots: a counted bound on in-flight replays; taking one never waits.
#pragma once

#include <atomic>
#include <cstdint>

namespace larkspur::relay {

class ReplaySlots {
 public:
  explicit ReplaySlots(std::int64_t capacity) : capacity_(capacity) {}

  // Takes a slot if one is free. Called by the reading task only; never blocks.
  bool tryTake() {
    std::int64_t taken = taken_.load(std::memory_order_relaxed);
    while (taken < capacity_) {
      if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Gives back a slot that tryTake() handed out; safe from any thread.
  void give() { taken_.fetch_sub(1, std::memory_order_release); }

  std::int64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t capacity_;
  std::atomic<std::int64_t> taken_{0};
};

}  // namespace larkspur::relay
