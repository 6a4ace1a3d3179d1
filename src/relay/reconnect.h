// The subscription mode's state machine: sessions one after another, for ever, with a growing
// wait between them. It owns no clock or socket: starting a session and waiting are handed in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "log/logger.h"
#include "relay/backoff.h"
#include "relay/session.h"

namespace larkspur::relay {

// Starts a session; `ended` runs once when it has ended.
using StartSession = std::function<void(SessionEnded ended)>;
// Runs `then` once `wait` has passed.
using WaitFunction = std::function<void(std::chrono::seconds wait, std::function<void()> then)>;

class ReconnectLoop {
 public:
  // Stops after `max_sessions` sessions when given (tests); otherwise runs for ever.
  ReconnectLoop(log::Logger& logger, StartSession start, WaitFunction wait,
                std::optional<int> max_sessions = std::nullopt);

  // Starts the first session at once. Each end is logged with the wait that follows, and the
  // next session starts after that wait.
  void start();

 private:
  void onEnded(const SessionEnd& end);

  log::Logger& logger_;
  StartSession start_;
  WaitFunction wait_;
  std::optional<int> max_sessions_;
  int sessions_ = 0;
  Backoff backoff_;
};

}  // namespace larkspur::relay
