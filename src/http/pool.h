// The connections of the HTTP client, per destination (scheme, host, port and proxy): idle
// HTTP/1.1 connections kept for reuse within their limits, HTTP/2 sessions shared by many
// requests, and the dials under way. Loop thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/h1_connection.h"
#include "http/h2_session.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/async_dial.h"

namespace larkspur::http {

// Waits for a connection. Exactly one of the calls comes, once; it may come inside acquire().
class PoolUser {
 public:
  virtual ~PoolUser() = default;
  virtual void onH1(H1Connection& connection) = 0;  // start the exchange on it now
  virtual void onH2(H2Session& session) = 0;        // submit the stream on it now
  virtual void onDialFailed(Error error) = 0;
};

struct PoolOptions {
  net::DialLimits Limits;
  H1Limits Exchange;
  std::chrono::milliseconds IdleTimeout{90'000};
  std::size_t MaxIdlePerDestination = 2;
  std::size_t MaxIdleTotal = 100;
  // Connections being opened at once towards one destination. Bounds a burst's dials (which
  // would overflow the target's listen queue), never the connections in use.
  std::size_t MaxOpeningPerDestination = 64;
  // Beyond this many HTTP/1.1 connections to one destination, a waiting request gets a new
  // connection only once the destination has made no progress (no answer, no new connection) for
  // StallBeforeMore. While answers keep coming, the connections they free serve the queue sooner
  // than new ones would open: a burst of 20,000 replays dialing one connection each spent its
  // time opening connections. A target that stops answering still gets a connection per request,
  // after that short pause, so a silent target holds no later replay back.
  std::size_t EagerConnections = 64;
  std::chrono::milliseconds StallBeforeMore{10};
};

class Pool final : public H1Owner, public H2SessionObserver {
 public:
  Pool(loop::EventLoop& loop, net::Dialer& dialer, PoolOptions options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Finds a connection to the destination named `key` for user: an HTTP/2 session with room,
  // an idle connection (unless `fresh`), or a new one. `how` says how to dial it; it is asked
  // only the first time the destination is seen.
  void acquire(std::string_view key, const std::function<net::DialRequest()>& how, bool fresh,
               PoolUser* user);

  // Stops every connection and session without a word to their users; for the client's end.
  void shutdown();

  loop::EventLoop& loop() const { return loop_; }

  // Connections and sessions open now, and opened since the start (any thread).
  std::size_t openNow() const { return open_.load(std::memory_order_relaxed); }
  std::size_t openedTotal() const { return opened_.load(std::memory_order_relaxed); }

  void onH1Free(H1Connection& connection, bool reusable) override;
  void onH2Available(H2Session& session) override;
  void onH2Closed(H2Session& session) override;

 private:
  struct Destination;
  struct KeyHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard name
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  struct KeyEqual {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard name
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  void pumpDials(Destination& d);
  void armStall(Destination& d);
  void onDialed(Destination& d, Result<std::unique_ptr<net::Conn>> result);
  void serveH2(Destination& d, H2Session& session);
  void makeIdle(Destination& d, H1Connection& c);
  void retire(H1Connection& c);
  void scheduleTrim();
  void trim();
  void armSweep(loop::TimePoint when);
  void sweep();

  loop::EventLoop& loop_;
  net::Dialer& dialer_;
  PoolOptions options_;
  std::vector<char> read_buffer_;  // shared by every HTTP/1.1 connection
  std::unordered_map<std::string, std::unique_ptr<Destination>, KeyHash, KeyEqual> destinations_;
  std::unordered_map<H1Connection*, std::unique_ptr<H1Connection>> connections_;
  std::unordered_map<H2Session*, Destination*> session_destinations_;
  std::size_t idle_total_ = 0;
  bool trim_pending_ = false;
  loop::TimePoint trim_before_{};  // only connections idle since then may be trimmed
  std::vector<Destination*> over_cap_;
  loop::TimerId sweep_timer_ = 0;
  loop::TimePoint sweep_at_{};
  bool closing_ = false;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> opened_{0};
  loop::Liveness liveness_;
};

}  // namespace larkspur::http
