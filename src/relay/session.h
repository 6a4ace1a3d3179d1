// One subscription session on the event loop: open the WebSocket, then decode and dispatch every
// message until the connection ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "event/webhook_event.h"
#include "log/logger.h"
#include "loop/event_loop.h"
#include "net/dialer.h"
#include "relay/replay_slots.h"
#include "ws/client.h"

namespace larkspur::relay {

// Starts one replay and returns at once; `done` runs once when the replay has ended.
using ReplayFunction = std::function<void(event::WebhookEvent, std::function<void()> done)>;

// What every session of a run shares; it outlives them all.
struct SessionContext {
  log::Logger& Logger;
  net::Connector& Connector;  // opens the WebSocket's connections
  std::string SubscribeUrl;
  std::string Target;
  ReplaySlots* Slots = nullptr;  // null: replays are not bounded
  ws::Options Ws;
  ReplayFunction Replay;
};

// How a session ended: always with an error ("dial: ..." or "read: ..."), and how long the
// connection had been open (nullopt when it never opened).
struct SessionEnd {
  Error Err;
  std::optional<std::chrono::nanoseconds> OpenFor;
};

using SessionEnded = std::function<void(SessionEnd)>;

// One session. Every decoded event goes to a replay of its own, after taking a replay slot when
// the context has slots (an event that finds none is dropped with a warning). Reading never waits
// for a replay. Destroy it only after `ended` ran, outside that call.
class Session final : public ws::Listener {
 public:
  Session(loop::EventLoop& loop, const SessionContext& context, SessionEnded ended);

  void onOpened() override;
  // False once the replay slots are all taken: the next message waits for the next turn, in
  // which the answers that came meanwhile free slots first.
  bool onMessage(const ws::Message& message) override;
  void onEnded(Error error, std::optional<ws::HttpAnswer> answer) override;

 private:
  friend std::unique_ptr<Session> connect(loop::EventLoop& loop, const SessionContext& context,
                                          SessionEnded ended);
  void start();

  const SessionContext& context_;
  SessionEnded ended_;
  ws::Connection conn_;
  std::optional<loop::TimePoint> opened_at_;
};

// Starts a session: logs "client connecting" and opens the connection. `ended` runs once with
// the session's end, never inside this call (later in this turn at the earliest).
std::unique_ptr<Session> connect(loop::EventLoop& loop, const SessionContext& context,
                                 SessionEnded ended);

}  // namespace larkspur::relay
