#include "relay/reconnect.h"

#include "relay/backoff.h"

namespace larkspur::relay {

void reconnectLoop(log::Logger& logger, const std::function<SessionEnd()>& session,
                   const SleepFunction& sleep, std::optional<int> max_sessions) {
  Backoff backoff;
  for (int run = 0; !max_sessions || run < *max_sessions; ++run) {
    SessionEnd end = session();
    const std::chrono::seconds wait = backoff.next(end.OpenFor);
    logger.warn("connection error, reconnecting",
                {log::error(end.Err), log::duration("backoff", wait)});
    sleep(wait);
  }
}

}  // namespace larkspur::relay
