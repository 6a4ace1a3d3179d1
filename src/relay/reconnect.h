// The subscription mode: sessions one after another, for ever, with a growing wait between them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "log/logger.h"
#include "relay/session.h"

namespace larkspur::relay {

using SleepFunction = std::function<void(std::chrono::seconds)>;

// Runs `session` again and again, logging each end with the wait that follows and sleeping for it.
// Stops after `max_sessions` sessions when given (tests); otherwise never returns.
void reconnectLoop(log::Logger& logger, const std::function<SessionEnd()>& session,
                   const SleepFunction& sleep, std::optional<int> max_sessions = std::nullopt);

}  // namespace larkspur::relay
