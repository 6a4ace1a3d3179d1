#include "http/client.h"

#include <utility>

#include "http/exchange.h"
#include "http/pool.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"

namespace larkspur::http {

struct Client::Engine {
  Engine(loop::EventLoop& loop, net::Connector& dialer, ClientOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ClientOptions Options;
  loop::EventLoop& Loop;
  Pool Connections;
  EngineContext Context;
  loop::Liveness Liveness;  // last: an exchange not yet begun when the client ends never begins
};

namespace {

PoolOptions poolOptions(const ClientOptions& options) {
  PoolOptions pool_options;
  pool_options.Limits = options.Limits;
  pool_options.H1.SilenceLimit = options.SilenceLimit;
  pool_options.H1.ContinueWait = options.ContinueWait;
  pool_options.Rules.IdleTimeout = options.IdleTimeout;
  pool_options.Rules.MaxIdlePerDestination = options.MaxIdlePerDestination;
  pool_options.Rules.MaxIdleTotal = options.MaxIdleTotal;
  pool_options.Rules.MaxOpeningPerDestination = options.MaxOpeningPerDestination;
  pool_options.Rules.EagerConnections = options.EagerConnections;
  pool_options.Rules.StallBeforeMore = options.StallBeforeMore;
  return pool_options;
}

}  // namespace

Client::Engine::Engine(loop::EventLoop& loop, net::Connector& dialer, ClientOptions opts)
    : Options(std::move(opts)),
      Loop(loop),
      Connections(loop, dialer, poolOptions(Options)),
      Context{Options, Connections} {}

// Every exchange first, while no connection has been told anything: each gives up its HTTP/2
// stream, so when the pool then stops its sessions and connections, no report reaches an
// exchange. Nothing runs on the loop in between.
Client::Engine::~Engine() {
  while (Context.Live != nullptr) Context.Live->abandon(Error{"http: client closed"});
  Connections.shutdown();
}

Client::Client(loop::EventLoop& loop, net::Connector& dialer, ClientOptions options)
    : engine_(std::make_unique<Engine>(loop, dialer, std::move(options))) {}

Client::~Client() = default;

void Client::send(Request&& request, SendOptions options, Callback done) {
  auto* exchange =
      new Exchange(engine_->Context, std::move(request), std::move(options), std::move(done));
  // Begun later in the turn, never inside this call: the caller may be in the middle of a loop
  // callback of its own. If the client ends first, its end fails the exchange instead.
  engine_->Loop.defer(engine_->Liveness, [exchange] { exchange->begin(); });
}

std::size_t Client::openConnections() const { return engine_->Connections.openNow(); }
std::size_t Client::connectionsOpened() const { return engine_->Connections.openedTotal(); }

}  // namespace larkspur::http
