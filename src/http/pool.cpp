/*
 * Carries out what the policy decides and tells it what happened. A request enters through
 * acquire(), the policy calls back into dial(), a serve method or close(), and results return
 * through onDialed() and the reports of connections and sessions. The policy knows a connection
 * only by its id, so owned_ must hold the id before the policy hears of it. Once shutdown() has
 * set closing_, reports no longer reach the policy.
 */
#include "http/pool.h"

#include <utility>

namespace larkspur::http {

Pool::Pool(loop::EventLoop& loop, net::Connector& connector, PoolOptions options)
    : loop_(loop),
      connector_(connector),
      options_(options),
      policy_(options.Rules, *this),
      read_buffer_(std::size_t{64} * 1024) {}

Pool::~Pool() {
  shutdown();
  owned_.clear();
}

void Pool::shutdown() {
  if (closing_) return;
  closing_ = true;
  if (wake_timer_ != 0) loop_.cancel(wake_timer_);
  wake_timer_ = 0;
  policy_.clear();
  // Gathered first, because close() may report onH2Closed() at once, and that erases from the
  // table being walked.
  std::vector<H2Session*> sessions;
  for (auto& [id, owned] : owned_) {
    if (owned.H1) owned.H1->retire();
    if (owned.H2) sessions.push_back(owned.H2.get());
  }
  for (H2Session* s : sessions) s->close();
}

void Pool::acquire(std::string_view key, const std::function<net::DialRequest()>& how, Need need,
                   ConnectionWaiter* waiter) {
  if (closing_) return;
  std::optional<DestinationId> id = policy_.lookup(key);
  if (!id) {
    net::DialRequest request = how();
    id = policy_.add(key, request.Tls);
    // Stored before the policy's acquire() runs, since that may call dial() at once, which reads
    // the route.
    routes_.emplace(*id, std::move(request));
  }
  policy_.acquire(*id, waiter, need, loop_.now());
}

void Pool::dial(DestinationId destination) {
  connector_.dial(routes_.at(destination), options_.Limits,
                  liveness_.bind([this, destination](auto result) {
                    onDialed(destination, std::move(result));
                  }));
}

void Pool::onDialed(DestinationId destination, Result<std::unique_ptr<net::Transport>> result) {
  if (closing_) {
    if (result) loop_.deleteSoon(std::move(*result));  // its readiness call may be on the stack
    return;
  }
  if (!result) return policy_.dialFailed(destination, result.error(), loop_.now());
  // Failed dials take no id: after three opened connections the next id is 4 and openedTotal()
  // gives 3.
  const ConnectionId id = next_connection_++;
  std::unique_ptr<net::Transport> transport = std::move(*result);
  Owned& owned = owned_[id];
  if (transport->alpn() == "h2") {
    owned.H2 = std::make_unique<H2Session>(loop_, std::move(transport), *this);
    owned.H2->Id = id;
    return policy_.opened(destination, id, PoolPolicy::Protocol::H2, loop_.now());
  }
  // The connections all get a span of the same buffer, which stays valid because the vector is
  // never resized.
  owned.H1 = std::make_unique<H1Connection>(loop_, std::move(transport), *this, options_.H1,
                                            std::span<char>(read_buffer_));
  owned.H1->Id = id;
  policy_.opened(destination, id, PoolPolicy::Protocol::H1, loop_.now());
}

void Pool::serveH1(ConnectionWaiter* waiter, ConnectionId connection) {
  waiter->onH1(*owned_.at(connection).H1);
}

void Pool::serveH2(ConnectionWaiter* waiter, ConnectionId session) {
  waiter->onH2(*owned_.at(session).H2);
}

void Pool::failDial(ConnectionWaiter* waiter, Error error) {
  waiter->onDialFailed(std::move(error));
}

void Pool::close(ConnectionId connection) {
  auto it = owned_.find(connection);
  if (it == owned_.end()) return;
  if (it->second.H2) return it->second.H2->close();  // reports onH2Closed, now or later
  it->second.H1->retire();
  drop(connection);
}

// Lets a connection or session go; retired from inside its own callbacks as often as not.
void Pool::drop(ConnectionId id) {
  auto it = owned_.find(id);
  if (it == owned_.end()) return;
  if (it->second.H1) loop_.deleteSoon(std::move(it->second.H1));
  if (it->second.H2) loop_.deleteSoon(std::move(it->second.H2));
  owned_.erase(it);
}

// The policy calls this once a destination has no waiters, dials or connections, so no later
// dial() looks for its route. The same key coming back gets a new id and a new route.
void Pool::forget(DestinationId destination) { routes_.erase(destination); }

void Pool::wakeAt(PoolTime when) {
  if (wake_timer_ != 0) loop_.cancel(wake_timer_);
  wake_timer_ = loop_.schedule(when, [this] {
    // Cleared first, because wake() may call wakeAt(), which would otherwise cancel the timer that
    // has just fired.
    wake_timer_ = 0;
    policy_.wake(loop_.now());
  });
}

void Pool::afterTurn() {
  loop_.defer(liveness_, [this] {
    // shutdown() may have run between the request and this call.
    if (!closing_) policy_.turnEnded(loop_.now());
  });
}

bool Pool::acceptsStreams(ConnectionId session) const {
  return owned_.at(session).H2->acceptsStreams();
}

std::size_t Pool::activeStreams(ConnectionId session) const {
  return owned_.at(session).H2->activeStreams();
}

std::optional<std::size_t> Pool::streamLimit(ConnectionId session) const {
  return owned_.at(session).H2->streamLimit();
}

// The policy asks this just for idle connections, which are HTTP/1.1, so H1 is set.
bool Pool::stillOpen(ConnectionId connection) { return owned_.at(connection).H1->stillOpen(); }

void Pool::onH1Free(H1Connection& connection, bool reusable) {
  if (closing_ || connection.retired()) return;
  policy_.freed(connection.Id, reusable, loop_.now());
}

void Pool::onH2Available(H2Session& session) {
  if (!closing_) policy_.available(session.Id, loop_.now());
}

void Pool::onH2Closed(H2Session& session) {
  // Copied before drop(), which hands the session to the loop for deletion.
  const ConnectionId id = session.Id;
  drop(id);
  if (!closing_) policy_.closed(id, loop_.now());
}

}  // namespace larkspur::http
