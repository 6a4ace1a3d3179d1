// The subscription mode wired to the real network, on the process's one event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "log/logger.h"
#include "loop/event_loop.h"
#include "net/dialer.h"
#include "proxy/chooser.h"
#include "relay/reconnect.h"
#include "relay/replay.h"
#include "relay/replay_slots.h"
#include "relay/session.h"

namespace larkspur::relay {

// The network side of the program, which outlives everything that runs on it: one event loop
// (run on the main thread) carries the WebSocket session, every replay and the history request,
// with one dialer and one HTTP client, both choosing proxies through `ChooseProxy`.
struct Network {
  explicit Network(proxy::Chooser choose_proxy);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  proxy::Chooser ChooseProxy;
  loop::EventLoop Loop;
  net::Dialer Dialer{Loop};
  http::Client Client;
};

// The subscription mode's state for the rest of the run: the subscribe URL, the replay slots
// (kept across reconnections, since replays hold theirs until they end), the session now
// running and the reconnect loop.
class Subscription {
 public:
  Subscription(Network& network, log::Logger& logger, std::string subscribe_url,
               const std::string& target, std::int64_t max_replays);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void start() { reconnect_.start(); }

 private:
  loop::EventLoop& loop_;
  std::optional<ReplaySlots> slots_;
  SessionContext context_;
  ReplayTarget replay_target_;        // the target, read once for every replay
  std::unique_ptr<Session> session_;  // the session running now
  loop::TimerId wait_timer_ = 0;      // the wait before the next session
  ReconnectLoop reconnect_;
};

// The subscription mode of the program: builds the subscribe URL (fatal "invalid --server URL"
// when the server text does not parse), creates the replay slots when `max_replays` > 0, and
// starts the first session. Sessions then follow each other for ever as the loop runs; the
// returned object must live as long as the loop runs.
std::unique_ptr<Subscription> startSubscription(Network& network, log::Logger& logger,
                                                std::string_view server, std::string_view channel,
                                                const std::string& target,
                                                std::int64_t max_replays);

}  // namespace larkspur::relay
