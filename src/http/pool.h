// The connections of the HTTP client on the loop: the driver of PoolPolicy. It owns every
// HTTP/1.1 connection and HTTP/2 session in one table, dials with a net::Connector, keeps the one
// timer the policy asks for, and passes on what connections and sessions report. Loop thread
// only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/connection_waiter.h"
#include "http/h1_connection.h"
#include "http/h2_session.h"
#include "http/pool_policy.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/dialer.h"

namespace larkspur::http {

struct PoolOptions {
  net::DialLimits Limits;
  H1Limits H1;  // every HTTP/1.1 connection's answer limits
  PoolRules Rules;
};

class Pool final : public H1Owner, public H2Owner, private PoolActions {
 public:
  Pool(loop::EventLoop& loop, net::Connector& connector, PoolOptions options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Finds a connection to the destination named `key` for `waiter`: an HTTP/2 session with room,
  // an idle connection (unless Need::Fresh), or a new one. `how` says how to dial it; it is asked
  // only when the destination is not known.
  void acquire(std::string_view key, const std::function<net::DialRequest()>& how, Need need,
               ConnectionWaiter* waiter);

  // Stops every connection and session without a word to their listeners; for the client's end.
  void shutdown();

  loop::EventLoop& loop() const { return loop_; }

  // Connections and sessions open now (none once shut down), and opened since the start.
  std::size_t openNow() const { return closing_ ? 0 : owned_.size(); }
  std::size_t openedTotal() const { return next_connection_ - 1; }

  void onH1Free(H1Connection& connection, bool reusable) override;
  void onH2Available(H2Session& session) override;
  void onH2Closed(H2Session& session) override;

 private:
  // One entry of the owner table: exactly one of the two is set.
  struct Owned {
    std::unique_ptr<H1Connection> H1;
    std::unique_ptr<H2Session> H2;
  };

  void onDialed(DestinationId destination, Result<std::unique_ptr<net::Transport>> result);
  void drop(ConnectionId id);

  void dial(DestinationId destination) override;
  void serveH1(ConnectionWaiter* waiter, ConnectionId connection) override;
  void serveH2(ConnectionWaiter* waiter, ConnectionId session) override;
  void failDial(ConnectionWaiter* waiter, Error error) override;
  void close(ConnectionId connection) override;
  void forget(DestinationId destination) override;
  void wakeAt(PoolTime when) override;
  void afterTurn() override;
  bool acceptsStreams(ConnectionId session) const override;
  std::size_t activeStreams(ConnectionId session) const override;
  std::optional<std::size_t> streamLimit(ConnectionId session) const override;
  bool stillOpen(ConnectionId connection) override;

  loop::EventLoop& loop_;
  net::Connector& connector_;
  PoolOptions options_;
  PoolPolicy policy_;
  std::vector<char> read_buffer_;  // shared by every HTTP/1.1 connection
  std::unordered_map<DestinationId, net::DialRequest> routes_;
  std::unordered_map<ConnectionId, Owned> owned_;
  ConnectionId next_connection_ = 1;
  loop::TimerId wake_timer_ = 0;
  bool closing_ = false;
  loop::Liveness liveness_;
};

}  // namespace larkspur::http
