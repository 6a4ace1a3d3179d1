// The wait between subscription sessions: 1 s, doubling up to 60 s, back to 1 s after a session
// that stayed open for a minute or more.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace larkspur::relay {

class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kCap{60};
  // A session open at least this long counts as healthy: the next wait starts again from kFirst.
  // Without this, after seven reconnects every later drop would cost a full minute of webhooks.
  static constexpr std::chrono::seconds kHealthy{60};

  // The wait to apply after a session that has just ended. `open_for` is how long it stayed open
  // after the upgrade was accepted, or nullopt when it never opened.
  std::chrono::seconds next(std::optional<std::chrono::nanoseconds> open_for) {
    if (open_for && *open_for >= kHealthy) current_ = kFirst;
    const std::chrono::seconds wait = current_;
    current_ = std::min(current_ * 2, kCap);
    return wait;
  }

 private:
  std::chrono::seconds current_ = kFirst;
};

}  // namespace larkspur::relay
