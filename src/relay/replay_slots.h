// Replay slots: a counted bound on in-flight replays; taking one never waits.
#pragma once

#include <cstdint>

namespace larkspur::relay {

// Loop thread only: the session takes slots and the replays' completions give them back, all on
// the one loop, so a plain counter is enough.
class ReplaySlots {
 public:
  explicit ReplaySlots(std::int64_t capacity) : capacity_(capacity) {}

  // Takes a slot if one is free; never waits.
  bool tryTake() {
    if (taken_ >= capacity_) return false;
    ++taken_;
    return true;
  }

  // Gives back a slot that tryTake() handed out.
  void give() { --taken_; }

  std::int64_t taken() const { return taken_; }
  bool full() const { return taken_ >= capacity_; }

 private:
  std::int64_t capacity_;
  std::int64_t taken_ = 0;
};

}  // namespace larkspur::relay
