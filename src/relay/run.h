// The subscription mode wired to the real network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace larkspur::relay {

// The subscription mode of the program: builds the subscribe URL (fatal "invalid --server URL"
// when the server text does not parse), creates the replay slots when `max_replays` > 0, and
// runs sessions against the real network for ever.
[[noreturn]] void runSubscription(log::Logger& logger, std::string_view server,
                                  std::string_view channel, const std::string& target,
                                  std::int64_t max_replays);

}  // namespace larkspur::relay
