// One subscription session: open the WebSocket, then decode and dispatch every message until a
// read fails.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "event/webhook_event.h"
#include "log/logger.h"
#include "relay/replay_slots.h"
#include "ws/client.h"

namespace larkspur::relay {

// Starts one replay and returns at once; `done` runs once when the replay has ended.
using ReplayFunction = std::function<void(event::WebhookEvent, std::function<void()> done)>;
// Opens the WebSocket connection to a URL (the whole opening, under its own time limit).
using OpenFunction = std::function<ws::OpenResult(const std::string& url)>;

struct SessionSeams {
  OpenFunction Open;
  ReplayFunction Replay;
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
};

// How a session ended: always with an error ("dial: ..." or "read: ..."), and how long the
// connection had been open (nullopt when it never opened).
struct SessionEnd {
  Error Err;
  std::optional<std::chrono::nanoseconds> OpenFor;
};

// Runs one session in the calling thread. Every decoded event goes to a replay of its own, after
// taking a replay slot when `slots` is set (an event that finds none is dropped with a warning).
// Reading never waits for a replay.
SessionEnd connect(log::Logger& logger, const std::string& subscribe_url, std::string_view target,
                   ReplaySlots* slots, const SessionSeams& seams);

}  // namespace larkspur::relay
