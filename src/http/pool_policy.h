// The pool's rules without sockets or timers: fed with what happens to its destinations,
// connections and sessions, and with the time, it decides whom to serve with what, what to dial,
// what to close and when to look again. `Pool` carries the decisions out on the loop; tests
// record them. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "http/connection_waiter.h"

namespace larkspur::http {

using PoolClock = std::chrono::steady_clock;
using PoolTime = PoolClock::time_point;
using DestinationId = std::uint64_t;
using ConnectionId = std::uint64_t;  // an HTTP/1.1 connection or an HTTP/2 session

struct PoolRules {
  std::chrono::milliseconds IdleTimeout{90'000};
  std::size_t MaxIdlePerDestination = 2;
  std::size_t MaxIdleTotal = 100;
  // An idle connection beyond those caps is closed only once it has been idle this long. In a
  // burst, the answers of one turn free more connections than that turn's new requests take, and
  // the next turns need them again: closing the surplus at once meant dialing it again a turn
  // later, over and over. A connection idle this long was not needed; the caps hold again well
  // within a second of the last answer. Zero: the caps apply two turns after the connections
  // came free, whatever their idle time.
  std::chrono::milliseconds TrimAfterIdle{250};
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
  // An idle HTTP/1.1 connection idle this long is looked at (one recv with MSG_PEEK) before it
  // carries a request. The loop watches idle connections, so a close shows up by itself unless
  // it came since the loop last polled; the look narrows that gap for connections that sat long
  // enough for a server's idle timeout to end them, and costs nothing in a burst, where
  // connections are reused within microseconds and one more syscall per request would weigh.
  std::chrono::milliseconds CheckIdleAfter{1'000};
};

// What a request asks of the pool.
enum class Need {
  Any,    // an HTTP/2 session with room, an idle connection, or one being opened
  Fresh,  // a new connection: a kept one failed under the request
  // As Any, ahead of the requests waiting: the server did not process the request, so it goes
  // out again before the requests that came after it.
  Again,
};

// What the policy has carried out, and what it asks of the sessions it cannot see. The calls
// come from inside the policy's event methods, and may call them again.
class PoolActions {
 public:
  virtual ~PoolActions() = default;
  // Opens a connection; the outcome comes back as opened() or dialFailed().
  virtual void dial(DestinationId destination) = 0;
  virtual void serveH1(ConnectionWaiter* waiter, ConnectionId connection) = 0;
  virtual void serveH2(ConnectionWaiter* waiter, ConnectionId session) = 0;
  virtual void failDial(ConnectionWaiter* waiter, Error error) = 0;
  // Closes a connection or session. An HTTP/1.1 connection is forgotten at once; a session is
  // forgotten when it reports closed().
  virtual void close(ConnectionId connection) = 0;
  // Nothing refers to the destination any more; its id is never used again.
  virtual void forget(DestinationId destination) = 0;
  // Call wake() at `when` (or later); an earlier request for a wake is replaced.
  virtual void wakeAt(PoolTime when) = 0;
  // Call turnEnded() once the current turn of the loop has ended.
  virtual void afterTurn() = 0;
  virtual bool acceptsStreams(ConnectionId session) const = 0;
  virtual std::size_t activeStreams(ConnectionId session) const = 0;
  // The streams a session takes at once: none while the server has not told (its first SETTINGS
  // frame is awaited), 0 once it takes no new ones.
  virtual std::optional<std::size_t> streamLimit(ConnectionId session) const = 0;
  // Whether an idle HTTP/1.1 connection is still open, by a look at its socket.
  virtual bool stillOpen(ConnectionId connection) = 0;
};

class PoolPolicy {
 public:
  enum class Protocol { H1, H2 };

  PoolPolicy(PoolRules rules, PoolActions& actions) : rules_(rules), actions_(actions) {}

  // The destination named `key` (scheme, host, port and proxy), if it is known.
  std::optional<DestinationId> lookup(std::string_view key) const;
  // Makes it known. `tls`: its first dial probes whether it speaks HTTP/2.
  DestinationId add(std::string_view key, bool tls);

  // Serves `waiter` with an HTTP/2 session with room or an idle connection (unless Fresh), or
  // queues it for one being opened.
  void acquire(DestinationId id, ConnectionWaiter* waiter, Need need, PoolTime now);

  // A dial ended: the new connection or session has id `connection`.
  void opened(DestinationId id, ConnectionId connection, Protocol protocol, PoolTime now);
  void dialFailed(DestinationId id, Error error, PoolTime now);
  // An HTTP/1.1 connection carries no exchange any more; not `reusable`: it is being closed.
  void freed(ConnectionId id, bool reusable, PoolTime now);
  // A session can take streams again, or has none active any more.
  void available(ConnectionId session, PoolTime now);
  // A session is gone.
  void closed(ConnectionId session, PoolTime now);

  void wake(PoolTime now);
  void turnEnded(PoolTime now);

  // For the pool's end: forgets everything without a word to anyone.
  void clear();

 private:
  struct Waiter {
    ConnectionWaiter* Who = nullptr;
    bool Fresh = false;
  };
  struct Destination {
    std::string Key;
    bool Tls = false;
    std::optional<Protocol> Known;  // what its TLS connections speak, once one has said
    bool DialFailed = false;        // a dial failed since the queue was last empty
    std::size_t Opening = 0;
    std::size_t Connections = 0;     // HTTP/1.1 connections open, in use or idle
    PoolTime LastProgress{};         // an answer ended or a dial finished
    bool Stalled = false;            // waiting for the pause before more connections
    std::vector<ConnectionId> Idle;  // oldest first
    std::deque<Waiter> Waiters;
    std::vector<ConnectionId> Sessions;
  };
  struct KeyHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard name
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  struct Connection {
    DestinationId Destination = 0;
    Protocol Kind = Protocol::H1;
    bool IsIdle = false;   // an HTTP/1.1 connection in its destination's idle list
    PoolTime IdleSince{};  // for a session: since its last stream ended
    bool Busy = false;     // a session: given a stream since its streams were last seen at 0
  };

  Destination* find(DestinationId id);
  void pumpDials(DestinationId id, PoolTime now);
  void pumpSessionDial(DestinationId id, Destination& d);
  void serveSession(DestinationId id, ConnectionId session);
  void serveStream(ConnectionWaiter* waiter, ConnectionId session);
  void makeIdle(Destination& d, ConnectionId id, Connection& c, PoolTime now);
  void unidle(Destination& d, ConnectionId id, Connection& c);
  void retire(ConnectionId id);
  static bool unused(const Destination& d);
  // Forgets the destination at the end of the turn if nothing refers to it then.
  void mayForget(DestinationId id);
  void requestWake(PoolTime when);
  void requestSweep(PoolTime when);
  void requestTurnEnd();
  void scheduleTrim();
  void trim(PoolTime now);
  void trimLater(PoolTime now);
  void sweep(PoolTime now);

  PoolRules rules_;
  PoolActions& actions_;
  DestinationId next_destination_ = 1;
  std::unordered_map<std::string, DestinationId, KeyHash, std::equal_to<>> by_key_;
  std::unordered_map<DestinationId, Destination> destinations_;
  std::unordered_map<ConnectionId, Connection> connections_;
  std::size_t idle_total_ = 0;
  std::vector<DestinationId> stalled_;
  std::vector<DestinationId> over_cap_;
  std::vector<DestinationId> unused_;  // forgotten at the end of the turn if still unused
  std::optional<PoolTime> wake_at_;
  std::optional<PoolTime> sweep_at_;
  std::optional<PoolTime> trim_at_;  // when the surplus idle has been idle for TrimAfterIdle
  // Trimming runs in two steps at the ends of two turns: the first marks the time, the second
  // trims only what was idle by then.
  enum class TrimStep { None, Mark, Trim } trim_step_ = TrimStep::None;
  bool turn_end_pending_ = false;
  PoolTime trim_before_{};
};

}  // namespace larkspur::http
