// The subscription mode: sessions one after another, for ever, with a growing wait between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "relay/session.h"

namespace larkspur::relay {

using SleepFunction = std::function<void(std::chrono::seconds)>;

// Runs `session` again and again, logging each end with the wait that follows and sleeping for it.
// Stops after `max_sessions` sessions when given (tests); otherwise never returns.
void reconnectLoop(log::Logger& logger, const std::function<SessionEnd()>& session,
                   const SleepFunction& sleep, std::optional<int> max_sessions = std::nullopt);

// The subscription mode of the program: builds the subscribe URL (fatal "invalid --server URL"
// when the server text does not parse), creates the replay slots when `max_replays` > 0, and
// runs sessions against the real network for ever.
[[noreturn]] void runSubscription(log::Logger& logger, std::string_view server,
                                  std::string_view channel, const std::string& target,
                                  std::int64_t max_replays);

}  // namespace larkspur::relay
