#include "http/pool_policy.h"

#include <algorithm>
#include <utility>

namespace larkspur::http {

std::optional<DestinationId> PoolPolicy::lookup(std::string_view key) const {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

DestinationId PoolPolicy::add(std::string_view key, bool tls) {
  const DestinationId id = next_destination_++;
  by_key_.emplace(std::string(key), id);
  Destination& d = destinations_[id];
  d.Key = std::string(key);
  d.Tls = tls;
  return id;
}

PoolPolicy::Destination* PoolPolicy::find(DestinationId id) {
  auto it = destinations_.find(id);
  return it == destinations_.end() ? nullptr : &it->second;
}

void PoolPolicy::acquire(DestinationId id, ConnectionWaiter* waiter, Need need, PoolTime now) {
  Destination* d = find(id);
  if (d == nullptr) return;
  const bool fresh = need == Need::Fresh;
  if (!fresh) {
    for (ConnectionId s : d->Sessions) {
      if (actions_.acceptsStreams(s)) return serveStream(waiter, s);
    }
    while (!d->Idle.empty()) {  // the most recently freed
      const ConnectionId c = d->Idle.back();
      Connection& connection = connections_.at(c);
      unidle(*d, c, connection);
      if (now - connection.IdleSince >= rules_.CheckIdleAfter && !actions_.stillOpen(c)) {
        retire(c);
        continue;
      }
      return actions_.serveH1(waiter, c);
    }
  }
  if (need == Need::Again) {
    d->Waiters.push_front({waiter, false});
  } else {
    d->Waiters.push_back({waiter, fresh});
  }
  pumpDials(id, now);
}

// Keeps a dial under way for every waiter, within the bound on connections being opened.
// Until the first TLS connection tells whether the destination speaks HTTP/2, one dial at a time:
// when it does, every request shares that one connection. A failed dial lets the requests
// already waiting dial side by side, so that they do not wait out one another's connect limits;
// the next request to come once they are gone probes again.
void PoolPolicy::pumpDials(DestinationId id, PoolTime now) {
  Destination* d = find(id);
  if (d == nullptr) return;
  if (d->Waiters.empty() && d->Opening == 0) d->DialFailed = false;
  if (d->Known == Protocol::H2 && !d->DialFailed) return pumpSessionDial(id, *d);
  const bool probing = d->Tls && !d->Known && !d->DialFailed;
  const std::size_t bound = probing ? 1 : rules_.MaxOpeningPerDestination;
  const bool stalled = now - d->LastProgress >= rules_.StallBeforeMore;
  while (d->Opening < bound && d->Opening < d->Waiters.size()) {
    if (!stalled && d->Connections + d->Opening >= rules_.EagerConnections) {
      // Looks again once the destination has been without progress for the pause.
      if (!d->Stalled) {
        d->Stalled = true;
        stalled_.push_back(id);
        requestWake(d->LastProgress + rules_.StallBeforeMore);
      }
      return;
    }
    ++d->Opening;
    actions_.dial(id);  // never answers from inside the call
  }
}

// An HTTP/2 destination gets one dial at a time, and only for requests that the sessions it has
// cannot take in one round of their limits: a session's streams end quickly, and a connection
// per waiting request (as over HTTP/1.1) only multiplied the server's load. While a session has
// not yet told its limit, nothing is dialed: it may take them all. After a failed dial the
// requests waiting dial side by side, as above.
void PoolPolicy::pumpSessionDial(DestinationId id, Destination& d) {
  if (d.Opening > 0 || d.Waiters.empty()) return;
  std::size_t room = 0;
  for (ConnectionId s : d.Sessions) {
    const std::optional<std::size_t> limit = actions_.streamLimit(s);
    if (!limit) return;
    room += *limit;
    if (room >= d.Waiters.size()) return;
  }
  ++d.Opening;
  actions_.dial(id);
}

void PoolPolicy::opened(DestinationId id, ConnectionId connection, Protocol protocol,
                        PoolTime now) {
  Destination* d = find(id);
  if (d == nullptr) return;
  --d->Opening;
  d->LastProgress = now;
  if (d->Tls) d->Known = protocol;
  Connection& c = connections_[connection];
  c.Destination = id;
  c.Kind = protocol;
  if (protocol == Protocol::H2) {
    d->Sessions.push_back(connection);
    c.IdleSince = now;
    requestSweep(now + rules_.IdleTimeout);
    serveSession(id, connection);
    return pumpDials(id, now);
  }
  ++d->Connections;
  if (!d->Waiters.empty()) {
    ConnectionWaiter* waiter = d->Waiters.front().Who;
    d->Waiters.pop_front();
    actions_.serveH1(waiter, connection);
  } else {
    makeIdle(*d, connection, c, now);
  }
  pumpDials(id, now);
}

void PoolPolicy::dialFailed(DestinationId id, Error error, PoolTime now) {
  Destination* d = find(id);
  if (d == nullptr) return;
  --d->Opening;
  d->LastProgress = now;
  d->DialFailed = true;
  if (!d->Waiters.empty()) {
    ConnectionWaiter* waiter = d->Waiters.front().Who;
    d->Waiters.pop_front();
    actions_.failDial(waiter, std::move(error));
  }
  pumpDials(id, now);
  mayForget(id);
}

void PoolPolicy::serveSession(DestinationId id, ConnectionId session) {
  for (Destination* d = find(id); d != nullptr && !d->Waiters.empty(); d = find(id)) {
    if (!connections_.contains(session) || !actions_.acceptsStreams(session)) return;
    ConnectionWaiter* waiter = d->Waiters.front().Who;
    d->Waiters.pop_front();
    serveStream(waiter, session);
  }
}

void PoolPolicy::serveStream(ConnectionWaiter* waiter, ConnectionId session) {
  connections_.at(session).Busy = true;
  actions_.serveH2(waiter, session);
}

void PoolPolicy::freed(ConnectionId id, bool reusable, PoolTime now) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  Destination& d = destinations_.at(c.Destination);
  d.LastProgress = now;
  if (c.IsIdle) unidle(d, id, c);
  if (!reusable) {
    const DestinationId destination = c.Destination;
    retire(id);
    pumpDials(destination, now);  // for requests waiting because of the connection count
    return mayForget(destination);
  }
  for (auto w = d.Waiters.begin(); w != d.Waiters.end(); ++w) {
    if (w->Fresh) continue;
    ConnectionWaiter* waiter = w->Who;
    d.Waiters.erase(w);
    return actions_.serveH1(waiter, id);
  }
  makeIdle(d, id, c, now);
}

void PoolPolicy::makeIdle(Destination& d, ConnectionId id, Connection& c, PoolTime now) {
  c.IsIdle = true;
  c.IdleSince = now;
  d.Idle.push_back(id);
  ++idle_total_;
  requestSweep(now + rules_.IdleTimeout);
  if (d.Idle.size() > rules_.MaxIdlePerDestination || idle_total_ > rules_.MaxIdleTotal) {
    over_cap_.push_back(c.Destination);
    scheduleTrim();
  }
}

void PoolPolicy::unidle(Destination& d, ConnectionId id, Connection& c) {
  c.IsIdle = false;
  std::erase(d.Idle, id);
  --idle_total_;
}

// Forgets an HTTP/1.1 connection and has it closed.
void PoolPolicy::retire(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  --destinations_.at(it->second.Destination).Connections;
  connections_.erase(it);
  actions_.close(id);
}

void PoolPolicy::available(ConnectionId session, PoolTime now) {
  auto it = connections_.find(session);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  // Only its last stream ending starts the idle time again: a server that keeps sending SETTINGS
  // (or a GOAWAY) to an idle session does not keep it open past the idle timeout.
  const bool busy = actions_.activeStreams(session) > 0;
  if (c.Busy && !busy) {
    c.IdleSince = now;
    requestSweep(now + rules_.IdleTimeout);
  }
  c.Busy = busy;
  const DestinationId id = c.Destination;
  serveSession(id, session);
  pumpDials(id, now);  // the session may have told its limit, or be going away
}

void PoolPolicy::closed(ConnectionId session, PoolTime now) {
  auto it = connections_.find(session);
  if (it == connections_.end()) return;
  const DestinationId id = it->second.Destination;
  connections_.erase(it);
  Destination& d = destinations_.at(id);
  std::erase(d.Sessions, session);
  pumpDials(id, now);  // for waiters the session would have served
  mayForget(id);
}

bool PoolPolicy::unused(const Destination& d) {
  return d.Waiters.empty() && d.Opening == 0 && d.Connections == 0 && d.Sessions.empty();
}

void PoolPolicy::mayForget(DestinationId id) {
  const Destination* d = find(id);
  if (d == nullptr || !unused(*d)) return;
  unused_.push_back(id);
  requestTurnEnd();
}

void PoolPolicy::requestWake(PoolTime when) {
  if (wake_at_ && *wake_at_ <= when) return;
  wake_at_ = when;
  actions_.wakeAt(when);
}

void PoolPolicy::requestSweep(PoolTime when) {
  if (sweep_at_ && *sweep_at_ <= when) return;
  sweep_at_ = when;
  requestWake(when);
}

void PoolPolicy::requestTurnEnd() {
  if (turn_end_pending_) return;
  turn_end_pending_ = true;
  actions_.afterTurn();
}

void PoolPolicy::wake(PoolTime now) {
  wake_at_.reset();
  std::vector<DestinationId> stalled;
  stalled.swap(stalled_);
  for (DestinationId id : stalled) {
    Destination* d = find(id);
    if (d == nullptr) continue;
    if (now - d->LastProgress >= rules_.StallBeforeMore) {
      d->Stalled = false;
      pumpDials(id, now);
    } else {
      stalled_.push_back(id);
      requestWake(d->LastProgress + rules_.StallBeforeMore);
    }
  }
  if (sweep_at_ && now >= *sweep_at_) {
    sweep_at_.reset();
    sweep(now);
  } else if (sweep_at_) {
    requestWake(*sweep_at_);
  }
  if (trim_at_ && now >= *trim_at_) {
    trim_at_.reset();
    scheduleTrim();
  } else if (trim_at_) {
    requestWake(*trim_at_);
  }
}

// Closes what has been idle for the idle timeout, then sleeps until the next one is due.
void PoolPolicy::sweep(PoolTime now) {
  std::optional<PoolTime> next;
  const auto due = [&](PoolTime since) {
    if (now - since >= rules_.IdleTimeout) return true;
    next = std::min(next.value_or(PoolTime::max()), since + rules_.IdleTimeout);
    return false;
  };
  std::vector<ConnectionId> expired_sessions;
  std::vector<DestinationId> touched;
  for (auto& [id, d] : destinations_) {
    while (!d.Idle.empty() && due(connections_.at(d.Idle.front()).IdleSince)) {
      const ConnectionId c = d.Idle.front();
      unidle(d, c, connections_.at(c));
      retire(c);
      touched.push_back(id);
    }
    for (ConnectionId s : d.Sessions) {
      if (actions_.activeStreams(s) == 0 && due(connections_.at(s).IdleSince)) {
        expired_sessions.push_back(s);
      }
    }
  }
  if (next) requestSweep(*next);
  for (DestinationId id : touched) mayForget(id);
  // Closing a session may report closed() at once.
  for (ConnectionId s : expired_sessions) actions_.close(s);
}

void PoolPolicy::scheduleTrim() {
  if (trim_step_ != TrimStep::None) return;
  trim_step_ = TrimStep::Mark;
  requestTurnEnd();
}

// The idle caps are applied a turn later, and only to connections that were idle before that
// turn and for TrimAfterIdle: requests started by the completions that freed them (the next
// replays) find them first.
// Destinations that nothing refers to are forgotten at the end of a turn, so that a call on the
// stack never finds its destination gone.
void PoolPolicy::turnEnded(PoolTime now) {
  turn_end_pending_ = false;
  if (trim_step_ == TrimStep::Mark) {
    trim_before_ = now;
    trim_step_ = TrimStep::Trim;
    requestTurnEnd();
  } else if (trim_step_ == TrimStep::Trim) {
    trim_step_ = TrimStep::None;
    trim(now);
  }
  std::vector<DestinationId> candidates;
  candidates.swap(unused_);
  for (DestinationId id : candidates) {
    auto it = destinations_.find(id);
    if (it == destinations_.end()) continue;
    if (!unused(it->second)) continue;
    by_key_.erase(it->second.Key);
    destinations_.erase(it);
    actions_.forget(id);
  }
}

void PoolPolicy::trim(PoolTime now) {
  const PoolTime idle_before = std::min(trim_before_, now - rules_.TrimAfterIdle);
  const auto eligible = [this, idle_before](const Destination& d) {
    return !d.Idle.empty() && connections_.at(d.Idle.front()).IdleSince <= idle_before;
  };
  const auto retire_oldest = [this](DestinationId id, Destination& d) {
    const ConnectionId oldest = d.Idle.front();
    unidle(d, oldest, connections_.at(oldest));
    retire(oldest);
    mayForget(id);
  };
  bool again = false;
  std::vector<DestinationId> over;
  over.swap(over_cap_);
  std::sort(over.begin(), over.end());
  over.erase(std::unique(over.begin(), over.end()), over.end());
  for (DestinationId id : over) {
    Destination* d = find(id);
    if (d == nullptr) continue;
    while (d->Idle.size() > rules_.MaxIdlePerDestination && eligible(*d)) retire_oldest(id, *d);
    if (d->Idle.size() > rules_.MaxIdlePerDestination) {
      over_cap_.push_back(id);
      again = true;
    }
  }
  while (idle_total_ > rules_.MaxIdleTotal) {
    Destination* oldest = nullptr;
    DestinationId oldest_id = 0;
    for (auto& [id, d] : destinations_) {
      if (eligible(d) &&
          (oldest == nullptr || connections_.at(d.Idle.front()).IdleSince <
                                    connections_.at(oldest->Idle.front()).IdleSince)) {
        oldest = &d;
        oldest_id = id;
      }
    }
    if (oldest == nullptr) {
      again = true;
      break;
    }
    retire_oldest(oldest_id, *oldest);
  }
  if (again) trimLater(now);
}

// What is left over the caps is either newer than the marked turn (look again two turns on) or
// not yet idle for long enough (look again when the oldest of it will be).
// Only what is still over a cap counts: an idle connection of a destination within its cap
// would otherwise make the trim come back at once, turn after turn, without the loop sleeping.
void PoolPolicy::trimLater(PoolTime now) {
  std::optional<PoolTime> due;
  const auto consider = [&](const Destination& d) {
    if (d.Idle.empty()) return;
    const PoolTime at = connections_.at(d.Idle.front()).IdleSince + rules_.TrimAfterIdle;
    due = std::min(due.value_or(PoolTime::max()), at);
  };
  if (idle_total_ > rules_.MaxIdleTotal) {
    for (const auto& [id, d] : destinations_) consider(d);
  } else {
    for (DestinationId id : over_cap_) {
      if (const Destination* d = find(id)) consider(*d);
    }
  }
  if (!due || *due <= now) return scheduleTrim();
  if (trim_at_ && *trim_at_ <= *due) return;
  trim_at_ = due;
  requestWake(*due);
}

void PoolPolicy::clear() {
  by_key_.clear();
  destinations_.clear();
  connections_.clear();
  idle_total_ = 0;
  stalled_.clear();
  over_cap_.clear();
  unused_.clear();
  wake_at_.reset();
  sweep_at_.reset();
  trim_at_.reset();
  trim_step_ = TrimStep::None;
}

}  // namespace larkspur::http
