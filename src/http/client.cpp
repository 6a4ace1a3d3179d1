#include "http/client.h"

#include <future>
#include <utility>

#include "http/exchange.h"
#include "http/pool.h"
#include "loop/event_loop.h"
#include "proxy/proxy.h"

namespace larkspur::http {

struct Client::Engine {
  explicit Engine(ClientOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs fn on the loop thread and waits for it.
  template <class Fn>
  void onLoop(Fn fn) {
    std::promise<void> ran;
    Thread.loop().post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  ClientOptions Options;
  // Made and destroyed on the loop thread; the loop itself outlives them.
  std::unique_ptr<Pool> Connections;
  std::unique_ptr<net::Dialer> Dial;
  std::unique_ptr<EngineContext> Context;
  loop::LoopThread Thread;
};

Client::Engine::Engine(ClientOptions opts) : Options(std::move(opts)) {
  onLoop([this] {
    Dial = std::make_unique<net::Dialer>(Thread.loop());
    PoolOptions pool_options;
    pool_options.Limits = Options.Limits;
    pool_options.Exchange.Silence = Options.SilenceLimit;
    pool_options.Exchange.ContinueWait = Options.ContinueWait;
    pool_options.IdleTimeout = Options.IdleTimeout;
    pool_options.MaxIdlePerDestination = Options.MaxIdlePerHost;
    pool_options.MaxIdleTotal = Options.MaxIdleTotal;
    pool_options.MaxOpeningPerDestination = Options.MaxOpeningPerHost;
    Connections = std::make_unique<Pool>(Thread.loop(), *Dial, pool_options);
    Context = std::make_unique<EngineContext>(EngineContext{Options, *Connections});
  });
}

Client::Engine::~Engine() {
  onLoop([this] {
    Context->Closing = true;
    Connections->shutdown();
    while (Context->Live != nullptr) Context->Live->abandon(Error{"http: client closed"});
    Dial.reset();  // dials still under way end without a word
    Connections.reset();
  });
}

Client::Client(ClientOptions options) : engine_(std::make_unique<Engine>(std::move(options))) {}

Client::~Client() = default;

void Client::send(Request request, SendOptions options, Callback done) {
  auto* exchange =
      new Exchange(*engine_->Context, std::move(request), std::move(options), std::move(done));
  engine_->Thread.loop().post([exchange] { exchange->begin(); });
}

Result<Response> Client::sendAndWait(Request request, SendOptions options) {
  std::promise<Result<Response>> promise;
  auto future = promise.get_future();
  send(std::move(request), std::move(options),
       [&promise](Result<Response> result) { promise.set_value(std::move(result)); });
  return future.get();
}

std::size_t Client::openConnections() const { return engine_->Connections->openNow(); }
std::size_t Client::connectionsOpened() const { return engine_->Connections->openedTotal(); }

Client& defaultClient() {
  static Client* const client = [] {
    // Read the environment here, on the first caller's thread, not on the loop's.
    const proxy::Settings& settings = proxy::processSettings();
    ClientOptions options;
    options.ChooseProxy = [&settings](const url::Url& u) { return proxy::proxyFor(settings, u); };
    return new Client(std::move(options));  // NOLINT(cppcoreguidelines-owning-memory)
  }();
  return *client;
}

}  // namespace larkspur::http
