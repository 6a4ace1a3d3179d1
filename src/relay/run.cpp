// The subscription mode wired to the real network: WebSocket through net::dialTransport, replays
// through the process's shared HTTP client.
#include "relay/run.h"

#include <memory>
#include <thread>

#include "http/replay.h"
#include "net/dial.h"
#include "relay/reconnect.h"
#include "relay/subscribe_url.h"
#include "ws/open.h"

namespace larkspur::relay {

void runSubscription(log::Logger& logger, std::string_view server, std::string_view channel,
                     const std::string& target, std::int64_t max_replays) {
  const auto subscribe_url = subscribeUrl(server, channel);
  if (!subscribe_url) logger.fatal("invalid --server URL", {log::error(subscribe_url.error())});

  // Created once; replays keep their slots across reconnections until they finish.
  std::unique_ptr<ReplaySlots> slots;
  if (max_replays > 0) slots = std::make_unique<ReplaySlots>(max_replays);

  ws::Options ws_options;
  ws_options.Dial = net::dialTransport;
  SessionSeams seams;
  seams.Open = [&ws_options](const std::string& url) { return ws::open(url, ws_options); };
  seams.Replay = [&logger, &target](event::WebhookEvent event, std::function<void()> done) {
    http::replay(logger, target, std::move(event), std::move(done));
  };

  reconnectLoop(
      logger, [&] { return connect(logger, *subscribe_url, target, slots.get(), seams); },
      [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); });
  __builtin_unreachable();  // reconnectLoop without a session limit never returns
}

}  // namespace larkspur::relay
