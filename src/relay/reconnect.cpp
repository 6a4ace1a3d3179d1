/*
 * Chains sessions through callbacks: a session's end picks and logs the wait, and the end of the
 * wait starts the next session. Both callbacks hold `this`, so the loop must outlive them.
 */
#include "relay/reconnect.h"

#include <utility>

namespace larkspur::relay {

ReconnectLoop::ReconnectLoop(log::Logger& logger, StartSession start, WaitFunction wait,
                             std::optional<int> max_sessions)
    : logger_(logger),
      start_(std::move(start)),
      wait_(std::move(wait)),
      max_sessions_(max_sessions) {}

void ReconnectLoop::start() {
  ++sessions_;
  start_([this](const SessionEnd& end) { onEnded(end); });
}

void ReconnectLoop::onEnded(const SessionEnd& end) {
  const std::chrono::seconds wait = backoff_.next(end.OpenFor);
  logger_.warn("connection error, reconnecting",
               {log::error(end.Err), log::duration("backoff", wait)});
  wait_(wait, [this] {
    // Counts sessions already started: with a maximum of 1, the first end is still logged and
    // waited for, but nothing follows.
    if (!max_sessions_ || sessions_ < *max_sessions_) start();
  });
}

}  // namespace larkspur::relay
