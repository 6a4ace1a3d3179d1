#include "relay/run.h"

#include <utility>

#include "relay/replay.h"
#include "relay/subscribe_url.h"

namespace larkspur::relay {
namespace {

http::ClientOptions clientOptions(proxy::Chooser choose_proxy) {
  http::ClientOptions options;
  options.ChooseProxy = std::move(choose_proxy);
  return options;
}

}  // namespace

Network::Network(proxy::Chooser choose_proxy)
    : ChooseProxy(std::move(choose_proxy)), Client(Loop, Dialer, clientOptions(ChooseProxy)) {}

Subscription::Subscription(Network& network, log::Logger& logger, std::string subscribe_url,
                           const std::string& target, std::int64_t max_replays)
    : loop_(network.Loop),
      context_{logger, network.Dialer, std::move(subscribe_url), target, nullptr, {}, {}},
      replay_target_(target),
      reconnect_(
          logger,
          [this](SessionEnded ended) {
            session_ = connect(loop_, context_, [this, ended = std::move(ended)](SessionEnd end) {
              // The session is on the stack here: it goes once this call has returned.
              loop_.deleteSoon(std::move(session_));
              ended(std::move(end));
            });
          },
          [this](std::chrono::seconds wait, std::function<void()> then) {
            wait_timer_ = loop_.schedule(loop_.now() + wait, [this, then = std::move(then)] {
              wait_timer_ = 0;
              then();
            });
          }) {
  if (max_replays > 0) {
    slots_.emplace(max_replays);
    context_.Slots = &*slots_;
  }
  context_.Ws.ChooseProxy = network.ChooseProxy;
  context_.Replay = [&client = network.Client, &logger, &target = replay_target_](
                        event::WebhookEvent event, std::function<void()> done) {
    replay(client, logger, target, std::move(event), std::move(done));
  };
}

Subscription::~Subscription() {
  if (wait_timer_ != 0) loop_.cancel(wait_timer_);
}

std::unique_ptr<Subscription> startSubscription(Network& network, log::Logger& logger,
                                                std::string_view server, std::string_view channel,
                                                const std::string& target,
                                                std::int64_t max_replays) {
  auto subscribe_url = subscribeUrl(server, channel);
  if (!subscribe_url) logger.fatal("invalid --server URL", {log::error(subscribe_url.error())});
  auto subscription = std::make_unique<Subscription>(network, logger, std::move(*subscribe_url),
                                                     target, max_replays);
  subscription->start();
  return subscription;
}

}  // namespace larkspur::relay
