#include "http/client.h"

#include <future>
#include <utility>

#include "http/exchange.h"
#include "http/pool.h"
#include "loop/event_loop.h"

namespace larkspur::http {

struct Client::Engine {
  Engine(loop::EventLoop* loop, net::Dialer* dialer, ClientOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs fn on the loop thread: at once on a shared loop, else posted there and waited for.
  template <class Fn>
  void onLoop(Fn fn) {
    if (!Thread) return fn();
    std::promise<void> ran;
    Loop.post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  ClientOptions Options;
  std::unique_ptr<loop::LoopThread> Thread;  // only when the client has a loop of its own
  loop::EventLoop& Loop;
  // Made and destroyed on the loop thread; the loop itself outlives them.
  std::unique_ptr<net::Dialer> OwnDialer;
  net::Dialer* Dial = nullptr;
  std::unique_ptr<Pool> Connections;
  std::unique_ptr<EngineContext> Context;
};

Client::Engine::Engine(loop::EventLoop* loop, net::Dialer* dialer, ClientOptions opts)
    : Options(std::move(opts)),
      Thread(loop == nullptr ? std::make_unique<loop::LoopThread>() : nullptr),
      Loop(loop == nullptr ? Thread->loop() : *loop),
      Dial(dialer) {
  onLoop([this] {
    if (Dial == nullptr) {
      OwnDialer = std::make_unique<net::Dialer>(Loop);
      Dial = OwnDialer.get();
    }
    PoolOptions pool_options;
    pool_options.Limits = Options.Limits;
    pool_options.H1.SilenceLimit = Options.SilenceLimit;
    pool_options.H1.ContinueWait = Options.ContinueWait;
    pool_options.Rules.IdleTimeout = Options.IdleTimeout;
    pool_options.Rules.MaxIdlePerDestination = Options.MaxIdlePerDestination;
    pool_options.Rules.MaxIdleTotal = Options.MaxIdleTotal;
    pool_options.Rules.MaxOpeningPerDestination = Options.MaxOpeningPerDestination;
    pool_options.Rules.EagerConnections = Options.EagerConnections;
    pool_options.Rules.StallBeforeMore = Options.StallBeforeMore;
    Connections = std::make_unique<Pool>(Loop, *Dial, pool_options);
    Context = std::make_unique<EngineContext>(EngineContext{Options, *Connections});
  });
}

Client::Engine::~Engine() {
  onLoop([this] {
    Context->Closing = true;
    Connections->shutdown();
    while (Context->Live != nullptr) Context->Live->abandon(Error{"http: client closed"});
    OwnDialer.reset();  // dials still under way end without a word
    Connections.reset();
  });
}

Client::Client(loop::EventLoop& loop, net::Dialer& dialer, ClientOptions options)
    : engine_(std::make_unique<Engine>(&loop, &dialer, std::move(options))) {}

Client::Client(ClientOptions options)
    : engine_(std::make_unique<Engine>(nullptr, nullptr, std::move(options))) {}

Client::~Client() = default;

void Client::send(Request request, SendOptions options, Callback done) {
  auto* exchange =
      new Exchange(*engine_->Context, std::move(request), std::move(options), std::move(done));
  // Begun later in the turn, never inside this call: the caller may be in the middle of a loop
  // callback of its own.
  if (engine_->Thread) {
    engine_->Loop.post([exchange] { exchange->begin(); });
  } else {
    engine_->Loop.defer([exchange] { exchange->begin(); });
  }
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

}  // namespace larkspur::http
