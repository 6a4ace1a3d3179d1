/*
 * Hands out connections by destination key: an HTTP/2 session with room for a stream first, then
 * an idle HTTP/1.1 connection, and otherwise a place in a queue that new dials serve. Finished
 * dials, freed connections and sessions with room again come back through callbacks, which pass
 * them to waiters before anything is left idle. One sweep timer retires what has idled too long,
 * and a deferred trim enforces the idle caps. Users are called straight from these steps and may
 * call back in, so state is brought up to date before each such call.
 */
#include "http/pool.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace larkspur::http {

// Held by unique_ptr and kept until the pool goes, so dial callbacks, timers and connections can
// hold plain pointers to it.
struct Pool::Destination {
  enum class Protocol { Unknown, H1, H2 };
  struct Waiter {
    PoolUser* User = nullptr;
    // Such a waiter is passed over when a used HTTP/1.1 connection comes free.
    bool Fresh = false;
  };
  struct Session {
    H2Session* Ptr = nullptr;
    // Counts only while the session has no active streams; sweep ignores it otherwise.
    loop::TimePoint IdleSince{};
  };

  std::string Key;
  net::DialRequest Dial;
  Protocol Proto = Protocol::Unknown;
  // Nothing resets it: after one failure, dials are no longer held to one at a time.
  bool DialFailed = false;
  std::size_t Opening = 0;
  std::size_t Connections = 0;     // HTTP/1.1 connections open, in use or idle
  loop::TimePoint LastProgress{};  // an answer ended or a dial finished
  loop::TimerId StallTimer = 0;
  std::vector<H1Connection*> Idle;  // oldest first
  std::deque<Waiter> Waiters;
  std::vector<Session> Sessions;
  std::vector<std::unique_ptr<H2Session>> OwnedSessions;
};

Pool::Pool(loop::EventLoop& loop, net::Dialer& dialer, PoolOptions options)
    : loop_(loop), dialer_(dialer), options_(options), read_buffer_(std::size_t{64} * 1024) {}

Pool::~Pool() {
  shutdown();
  connections_.clear();
  for (auto& [key, d] : destinations_) d->OwnedSessions.clear();
}

void Pool::shutdown() {
  if (closing_) return;
  closing_ = true;
  if (sweep_timer_ != 0) loop_.cancel(sweep_timer_);
  sweep_timer_ = 0;
  // closing_ is already set, so callbacks from here on return early instead of dialing or handing
  // out connections.
  for (auto& [raw, owned] : connections_) raw->retire();
  std::vector<H2Session*> sessions;
  for (auto& [key, d] : destinations_) {
    if (d->StallTimer != 0) loop_.cancel(d->StallTimer);
    d->StallTimer = 0;
    d->Waiters.clear();
    d->Idle.clear();
    for (auto& s : d->Sessions) sessions.push_back(s.Ptr);
  }
  // Closed from a copy of the list, because onH2Closed erases from Sessions and would upset a walk
  // over it.
  for (H2Session* s : sessions) s->close();
  open_ = 0;
}

void Pool::acquire(std::string_view key, const std::function<net::DialRequest()>& how, bool fresh,
                   PoolUser* user) {
  auto it = destinations_.find(key);
  if (it == destinations_.end()) {
    auto d = std::make_unique<Destination>();
    d->Key = std::string(key);
    // Asked for only when a key is first seen; later calls reuse the stored request, so the key
    // must cover everything that how() decides.
    d->Dial = how();
    it = destinations_.emplace(d->Key, std::move(d)).first;
  }
  Destination& d = *it->second;
  if (!fresh) {
    for (auto& s : d.Sessions) {
      if (s.Ptr->acceptsStreams()) return user->onH2(*s.Ptr);
    }
    if (!d.Idle.empty()) {
      // The newest is taken, so the older ones stay at the front and age out.
      H1Connection* c = d.Idle.back();
      d.Idle.pop_back();
      --idle_total_;
      return user->onH1(*c);
    }
  }
  d.Waiters.push_back({user, fresh});
  pumpDials(d);
}

// Keeps a dial under way for every waiting user, within the bound on connections being opened.
// Until the first TLS connection tells whether the destination speaks HTTP/2, one dial at a time:
// when it does, every request shares that one connection.
void Pool::pumpDials(Destination& d) {
  const bool probing = d.Proto == Destination::Protocol::Unknown && d.Dial.Tls && !d.DialFailed;
  const std::size_t bound = probing ? 1 : options_.MaxOpeningPerDestination;
  const bool stalled = loop_.now() - d.LastProgress >= options_.StallBeforeMore;
  while (d.Opening < bound && d.Opening < d.Waiters.size()) {
    // With EagerConnections 6, five connections open and three waiters, one dial starts (5 + 0 <
    // 6); the next check finds 5 + 1 and leaves the rest to the stall timer.
    if (!stalled && d.Connections + d.Opening >= options_.EagerConnections) return armStall(d);
    ++d.Opening;
    Destination* target = &d;
    dialer_.dial(d.Dial, options_.Limits, [this, target](Result<std::unique_ptr<net::Conn>> r) {
      onDialed(*target, std::move(r));
    });
  }
}

// Looks again once the destination has been without progress for the pause.
void Pool::armStall(Destination& d) {
  // One timer is enough even if progress moves on: with a pause of 100 ms, a timer set for 100 and
  // an answer ending at 60, pumpDials sees only 40 ms of quiet and arms again for 160.
  if (d.StallTimer != 0) return;
  Destination* target = &d;
  d.StallTimer = loop_.schedule(d.LastProgress + options_.StallBeforeMore, [this, target] {
    target->StallTimer = 0;
    if (!closing_) pumpDials(*target);
  });
}

void Pool::onDialed(Destination& d, Result<std::unique_ptr<net::Conn>> result) {
  --d.Opening;
  if (closing_) {
    if (result) loop_.deleteSoon(std::move(*result));  // its readiness call may be on the stack
    return;
  }
  d.LastProgress = loop_.now();
  if (!result) {
    d.DialFailed = true;
    // Each failure is reported to one waiter, the first, and the others get another dial. An
    // unreachable destination thus uses up its queue instead of being dialed forever.
    if (!d.Waiters.empty()) {
      PoolUser* user = d.Waiters.front().User;
      d.Waiters.pop_front();
      user->onDialFailed(result.error());
    }
    return pumpDials(d);
  }
  opened_.fetch_add(1, std::memory_order_relaxed);
  open_.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<net::Conn> conn = std::move(*result);
  if (conn->alpn() == "h2") {
    d.Proto = Destination::Protocol::H2;
    auto session = std::make_unique<H2Session>(std::move(conn), *this);
    H2Session* raw = session.get();
    d.OwnedSessions.push_back(std::move(session));
    d.Sessions.push_back({raw, loop_.now()});
    session_destinations_[raw] = &d;
    // Armed before any user is served, so a session that nobody takes still expires.
    armSweep(loop_.now() + options_.IdleTimeout);
    serveH2(d, *raw);
    return pumpDials(d);
  }
  if (d.Dial.Tls || d.Proto == Destination::Protocol::Unknown) d.Proto = Destination::Protocol::H1;
  // Every HTTP/1.1 connection gets a span over the same buffer, so it must not be resized and
  // nothing read into it can be kept there for later.
  auto owned = std::make_unique<H1Connection>(std::move(conn), *this, options_.Exchange,
                                              std::span<char>(read_buffer_));
  H1Connection* c = owned.get();
  c->Destination = &d;
  ++d.Connections;
  connections_.emplace(c, std::move(owned));
  // The first waiter gets it whether or not it asked for a fresh one, since a new connection suits
  // both.
  if (!d.Waiters.empty()) {
    PoolUser* user = d.Waiters.front().User;
    d.Waiters.pop_front();
    user->onH1(*c);
  } else {
    makeIdle(d, *c);
  }
  pumpDials(d);
}

// NOLINTNEXTLINE(readability-make-member-function-const): users call back into the pool
void Pool::serveH2(Destination& d, H2Session& session) {
  // All conditions are read again after each onH2, since the user may shut the pool down, queue
  // more work or take the last free stream.
  while (!closing_ && !d.Waiters.empty() && session.acceptsStreams()) {
    PoolUser* user = d.Waiters.front().User;
    d.Waiters.pop_front();
    user->onH2(session);
  }
}

void Pool::onH1Free(H1Connection& c, bool reusable) {
  if (closing_ || c.retired()) return;
  auto& d = *static_cast<Destination*>(c.Destination);
  d.LastProgress = loop_.now();
  // A connection can report while it sits idle; it must leave the list before retire, or Idle
  // would keep a pointer to a deleted object.
  const auto idle = std::find(d.Idle.begin(), d.Idle.end(), &c);
  if (idle != d.Idle.end()) {
    d.Idle.erase(idle);
    --idle_total_;
  }
  if (!reusable) return retire(c);
  for (std::size_t i = 0; i < d.Waiters.size(); ++i) {
    if (d.Waiters[i].Fresh) continue;
    PoolUser* user = d.Waiters[i].User;
    // Erased before the call, since onH1 may lead to changes in Waiters. With a fresh waiter A
    // ahead of B, B is served and A keeps its place.
    d.Waiters.erase(d.Waiters.begin() + static_cast<std::ptrdiff_t>(i));
    return user->onH1(c);
  }
  makeIdle(d, c);
}

void Pool::makeIdle(Destination& d, H1Connection& c) {
  c.IdleSince = loop_.now();
  // Appending with the current time keeps the list oldest first, which lets trim and sweep look
  // only at the front.
  d.Idle.push_back(&c);
  ++idle_total_;
  armSweep(c.IdleSince + options_.IdleTimeout);
  if (d.Idle.size() > options_.MaxIdlePerDestination || idle_total_ > options_.MaxIdleTotal) {
    over_cap_.push_back(&d);
    scheduleTrim();
  }
}

void Pool::retire(H1Connection& c) {
  c.retire();
  auto it = connections_.find(&c);
  // A second call finds nothing here, so the counts drop once per connection. Callers take it out
  // of Idle beforehand.
  if (it == connections_.end()) return;
  --static_cast<Destination*>(c.Destination)->Connections;
  // Retired from inside its own callbacks as often as not.
  loop_.deleteSoon(std::move(it->second));
  connections_.erase(it);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

// The idle caps are applied a turn later, and only to connections that were idle before that
// turn: requests started by the completions that freed them (the next replays) find them first.
void Pool::scheduleTrim() {
  if (trim_pending_) return;
  trim_pending_ = true;
  loop_.defer([this, alive = liveness_.token()] {
    if (!alive) return;
    trim_before_ = loop_.now();
    // Deferred from deferred work: the next turn.
    loop_.defer([this, again = alive] {
      if (again) trim();
    });
  });
}

void Pool::trim() {
  trim_pending_ = false;
  if (closing_) return;
  const auto eligible = [this](const Destination& d) {
    return !d.Idle.empty() && d.Idle.front()->IdleSince <= trim_before_;
  };
  const auto retire_oldest = [this](Destination& d) {
    H1Connection* oldest = d.Idle.front();
    d.Idle.erase(d.Idle.begin());
    --idle_total_;
    retire(*oldest);
  };
  bool again = false;
  std::vector<Destination*> over;
  // Swapped out first, because destinations still over the cap are put back during the loop.
  over.swap(over_cap_);
  for (Destination* d : over) {
    while (d->Idle.size() > options_.MaxIdlePerDestination && eligible(*d)) retire_oldest(*d);
    // With a cap of 2, idle times 10, 30, 31, 32 and trim_before_ 25, only the first goes; three
    // remain, so another trim is scheduled.
    if (d->Idle.size() > options_.MaxIdlePerDestination) {
      over_cap_.push_back(d);
      again = true;
    }
  }
  while (idle_total_ > options_.MaxIdleTotal) {
    Destination* oldest = nullptr;
    for (auto& [key, d] : destinations_) {
      if (eligible(*d) &&
          (oldest == nullptr || d->Idle.front()->IdleSince < oldest->Idle.front()->IdleSince)) {
        oldest = d.get();
      }
    }
    // All that is left became idle too recently, so it waits for the next trim.
    if (oldest == nullptr) {
      again = true;
      break;
    }
    retire_oldest(*oldest);
  }
  if (again) scheduleTrim();
}

void Pool::armSweep(loop::TimePoint when) {
  // An earlier timer also covers later deadlines, as sweep rearms itself: one set for 90 stays
  // when 100 is asked for, but is replaced for 60.
  if (sweep_timer_ != 0 && sweep_at_ <= when) return;
  if (sweep_timer_ != 0) loop_.cancel(sweep_timer_);
  sweep_at_ = when;
  sweep_timer_ = loop_.schedule(when, [this] { sweep(); });
}

// Closes what has been idle for the idle timeout, then sleeps until the next one is due.
void Pool::sweep() {
  // Cleared first, or armSweep would take the fired timer for one still pending and never set
  // another.
  sweep_timer_ = 0;
  if (closing_) return;
  const loop::TimePoint now = loop_.now();
  loop::TimePoint next = loop::TimePoint::max();
  std::vector<H2Session*> expired;
  for (auto& [key, d] : destinations_) {
    while (!d->Idle.empty() && now - d->Idle.front()->IdleSince >= options_.IdleTimeout) {
      H1Connection* c = d->Idle.front();
      d->Idle.erase(d->Idle.begin());
      --idle_total_;
      retire(*c);
    }
    if (!d->Idle.empty()) next = std::min(next, d->Idle.front()->IdleSince + options_.IdleTimeout);
    for (const auto& s : d->Sessions) {
      if (s.Ptr->activeStreams() != 0) continue;
      if (now - s.IdleSince >= options_.IdleTimeout) {
        expired.push_back(s.Ptr);
      } else {
        next = std::min(next, s.IdleSince + options_.IdleTimeout);
      }
    }
  }
  for (H2Session* s : expired) s->close();
  if (next != loop::TimePoint::max()) armSweep(next);
}

void Pool::onH2Available(H2Session& session) {
  if (closing_) return;
  auto it = session_destinations_.find(&session);
  if (it == session_destinations_.end()) return;
  Destination& d = *it->second;
  if (session.activeStreams() == 0) {
    for (auto& s : d.Sessions) {
      if (s.Ptr == &session) s.IdleSince = loop_.now();
    }
    armSweep(loop_.now() + options_.IdleTimeout);
  }
  serveH2(d, session);
}

void Pool::onH2Closed(H2Session& session) {
  auto it = session_destinations_.find(&session);
  if (it == session_destinations_.end()) return;
  Destination& d = *it->second;
  session_destinations_.erase(it);
  std::erase_if(d.Sessions, [&](const Destination::Session& s) { return s.Ptr == &session; });
  for (auto owned = d.OwnedSessions.begin(); owned != d.OwnedSessions.end(); ++owned) {
    if (owned->get() == &session) {
      // Deletion is deferred because the session may be the one making this call.
      loop_.deleteSoon(std::move(*owned));
      d.OwnedSessions.erase(owned);
      break;
    }
  }
  // shutdown sets open_ to zero itself, so closing sessions must not be subtracted again.
  if (closing_) return;
  open_.fetch_sub(1, std::memory_order_relaxed);
  // Waiters that hoped for a stream on this session may now need a dial.
  pumpDials(d);
}

}  // namespace larkspur::http
