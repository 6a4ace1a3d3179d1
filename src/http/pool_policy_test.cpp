/*
 * Replays scripted events against a PoolPolicy and compares, step by step, the text of what it
 * asks for with what is expected. A step goes from play() through Script::run() into one of the
 * policy's event methods; the policy calls back into Script's overrides, which log a line, and
 * run() returns the log and empties it. Time, loop turns and the answers about sessions and
 * sockets are plain fields that other steps change, so nothing sleeps or opens a socket. The steps
 * of a case share one Script, and what a step causes depends on those before it.
 */
#include "http/pool_policy.h"

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/connection_waiter.h"

namespace larkspur::http {
namespace {

using std::chrono::milliseconds;

// The callbacks stay empty because the actions end in Script, which logs them and calls no waiter.
// A waiter counts here only by its address, which Script::waiter() turns back into a name.
struct Waiter final : ConnectionWaiter {
  void onH1(H1Connection& /*connection*/) override {}
  void onH2(H2Session& /*session*/) override {}
  void onDialFailed(Error /*error*/) override {}
};

// Drives the policy with a script of one-line steps and records what it asks for, one line per
// action ("dial a", "h1 w1 c1", "h2 w2 c1", "fail w3", "close c1", "forget a", "wake +10ms",
// "turn", "peek c1" for a look at an idle connection's socket), repeated lines folded as
// "dial a x64".
//
// Steps: "add <d> [tls]", "acquire <d> <w>[..<w>] [fresh|again]", "opened <d> <c> h1|h2",
// "failed <d>", "freed <c> [closing]", "available <c>", "closed <c>", "room <c> <n>|?" (streams
// a session takes at once; "?": not told yet, so it takes one), "goaway <c>" (it takes no new
// streams), "streams <c> <n>" (streams active on it), "shut <c>" (the peer of an idle
// connection closed it unseen), "after <ms>" (time passes; a wake asked for by then is
// delivered), "turn" (the loop's turn ends; repeated while asked for once more is not enough:
// "turn" runs one).
class Script final : public PoolActions {
 public:
  // policy_ is the first member, so it gets *this while the maps and the clock below it are not
  // yet constructed. That works because the policy's constructor just stores the reference; an
  // action called from there would touch unbuilt members.
  explicit Script(PoolRules rules) : policy_(rules, *this) {}

  // Returns what this one step caused, "" for nothing. Words the step leaves out stay empty
  // strings and select the default: "freed c1" is reusable, "opened a c1" would be HTTP/1.1.
  std::string run(const std::string& step) {
    std::istringstream in(step);
    std::string verb;
    std::string a;
    std::string b;
    std::string c;
    in >> verb >> a >> b >> c;
    if (verb == "add") {
      // add() returns the id under which later actions name the destination; the map turns it back
      // into the script's name.
      names_[policy_.add(a, b == "tls")] = a;
    } else if (verb == "acquire") {
      acquire(a, b, c);
    } else if (verb == "opened") {
      const auto protocol = c == "h2" ? PoolPolicy::Protocol::H2 : PoolPolicy::Protocol::H1;
      // Has to come before opened(), which may serve waiters at once, and serveH2() looks the
      // session up with at(), which throws for an unknown one. try_emplace keeps the limits an
      // earlier "room" step gave it; without one the session has room for 100.
      if (protocol == PoolPolicy::Protocol::H2) sessions_.try_emplace(id(b));
      // The lookup is dereferenced unchecked, here and in the other steps that name a destination:
      // a script must have added it, and it must not have been forgotten since.
      policy_.opened(*policy_.lookup(a), id(b), protocol, now_);
    } else if (verb == "failed") {
      policy_.dialFailed(*policy_.lookup(a), Error{"dial tcp: refused"}, now_);
    } else if (verb == "freed") {
      policy_.freed(id(a), b != "closing", now_);
    } else if (verb == "available") {
      policy_.available(id(a), now_);
    } else if (verb == "closed") {
      // Erased before the policy hears of it, so a question about the closed session from inside
      // closed() throws instead of getting a stale answer.
      sessions_.erase(id(a));
      policy_.closed(id(a), now_);
    } else if (peer(verb, a, b)) {
    } else if (verb == "after") {
      // The clock moves here and nowhere else; the steps between two "after" steps happen at the
      // same instant.
      now_ += milliseconds(std::stol(a));
      // A wake due exactly now counts. One step delivers at most one wake, at the end of the jump,
      // however long ago it was due.
      if (wake_ && *wake_ <= now_) {
        // Cleared before the call, because wake() may ask for the next wake from inside it;
        // clearing afterwards would lose that request.
        wake_.reset();
        policy_.wake(now_);
      }
    } else if (verb == "turn") {
      // Without a request from afterTurn() the step does nothing. The flag is cleared first, as
      // turnEnded() may ask for another turn, which then waits for the next "turn" step.
      if (turn_) {
        turn_ = false;
        policy_.turnEnded(now_);
      }
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
    return take();
  }

  bool knows(const std::string& key) const { return policy_.lookup(key).has_value(); }

 private:
  // "<w>" or "<w>..<w>" ask for destination `d`; `how`: "", "fresh" or "again".
  void acquire(const std::string& d, const std::string& waiters, const std::string& how) {
    const auto [first, last] = range(waiters);
    const Need need = how == "fresh" ? Need::Fresh : how == "again" ? Need::Again : Need::Any;
    // Both ends are included, and the requests arrive in rising order, which is their order in the
    // queue. A number used again, as in "acquire a w1 again", is the same waiter object.
    for (int w = first; w <= last; ++w)
      policy_.acquire(*policy_.lookup(d), &waiters_[w], need, now_);
  }

  // The steps that change what the connections and sessions will say when asked.
  bool peer(const std::string& verb, const std::string& a, const std::string& b) {
    // These steps change the answers without telling the policy. It notices when it next asks, so
    // a script usually follows them with "available" or another event.
    if (verb == "room") {
      // Creates the session if need be, so "room" can precede "opened" and already hold when the
      // first waiters are served.
      Session& session = sessions_[id(a)];
      session.Told = b != "?";
      // An untold limit still lets one stream through acceptsStreams(), while streamLimit()
      // reports none.
      session.Room = session.Told ? std::stoul(b) : 1;
    } else if (verb == "goaway") {
      sessions_[id(a)].Going = true;
    } else if (verb == "shut") {
      shut_.insert(id(a));
    } else if (verb == "streams") {
      // Sets the count outright. serveH2() only adds to it, so this is how a script ends streams.
      sessions_[id(a)].Active = std::stoul(b);
    } else {
      return false;
    }
    return true;
  }

  // What a session would answer if asked. The defaults describe one that has told a limit of 100
  // and is idle.
  struct Session {
    std::size_t Room = 100;
    bool Told = true;
    bool Going = false;
    std::size_t Active = 0;
  };

  static ConnectionId id(const std::string& name) { return std::stoull(name.substr(1)); }
  // "w3" or "w1..w64".
  static std::pair<int, int> range(const std::string& names) {
    const auto dots = names.find("..");
    // For "w5..w8" dots is 2, so the substring is "5." and stoi stops at the dot; the second
    // number starts after the dots and the "w", at index 5. For a single name dots is npos, the
    // substring runs to the end, and first serves as both ends.
    const int first = std::stoi(names.substr(1, dots));
    return {first, dots == std::string::npos ? first : std::stoi(names.substr(dots + 3))};
  }
  // Finds the name by address; "?" marks a pointer the script did not hand out.
  std::string waiter(ConnectionWaiter* h) const {
    for (const auto& [n, candidate] : waiters_) {
      if (&candidate == h) return "w" + std::to_string(n);
    }
    return "?";
  }

  // Nothing is opened: the outcome comes from a later "opened" or "failed" step, which lets a
  // script hold dials pending as long as it likes.
  void dial(DestinationId d) override { record("dial " + names_.at(d)); }
  void serveH1(ConnectionWaiter* h, ConnectionId c) override {
    record("h1 " + waiter(h) + " c" + std::to_string(c));
  }
  void serveH2(ConnectionWaiter* h, ConnectionId s) override {
    // Counted at once, because the policy may ask acceptsStreams() again within the same event.
    // With room 2 and three waiters, the second stream brings Active to 2 and the third waiter
    // stays queued.
    ++sessions_.at(s).Active;
    record("h2 " + waiter(h) + " c" + std::to_string(s));
  }
  void failDial(ConnectionWaiter* h, Error /*error*/) override { record("fail " + waiter(h)); }
  // Only logged. For a session the script has to add a "closed" step, as the policy keeps it until
  // then.
  void close(ConnectionId c) override { record("close c" + std::to_string(c)); }
  void forget(DestinationId d) override { record("forget " + names_.at(d)); }
  void wakeAt(PoolTime when) override {
    // One slot, so a later request replaces the earlier one, as PoolActions demands. The log shows
    // the distance from now, cut to whole milliseconds.
    wake_ = when;
    record("wake +" + std::to_string((when - now_) / milliseconds(1)) + "ms");
  }
  void afterTurn() override {
    turn_ = true;
    record("turn");
  }
  bool acceptsStreams(ConnectionId s) const override {
    const Session& session = sessions_.at(s);
    return !session.Going && session.Active < session.Room;
  }
  std::size_t activeStreams(ConnectionId s) const override { return sessions_.at(s).Active; }
  std::optional<std::size_t> streamLimit(ConnectionId s) const override {
    const Session& session = sessions_.at(s);
    // Going away comes before the untold limit: such a session counts as 0 even if it never told
    // one, otherwise waiting requests would be held back for room that will not come.
    if (session.Going) return 0;
    if (!session.Told) return std::nullopt;
    return session.Room;
  }
  bool stillOpen(ConnectionId c) override {
    // Logged so that a look is part of the expected text: a missing one and a needless one both
    // fail the test.
    record("peek c" + std::to_string(c));
    return !shut_.contains(c);
  }

  // Folds neighbours only, so the order of different actions stays visible: a dial, a failure and
  // a dial remain three entries.
  void record(std::string line) {
    if (!log_.empty() && log_.back().first == line) {
      ++log_.back().second;
    } else {
      log_.emplace_back(std::move(line), 1);
    }
  }
  std::string take() {
    std::string out;
    for (const auto& [line, times] : log_) {
      if (!out.empty()) out += "; ";
      out += line;
      if (times > 1) out += " x" + std::to_string(times);
    }
    log_.clear();
    return out;
  }

  PoolPolicy policy_;
  // Starts an hour past the clock's epoch, so a default PoolTime{}, such as LastProgress before
  // any progress, lies well in the past instead of being now.
  PoolTime now_ = PoolTime{} + std::chrono::hours(1);
  // A std::map, because the policy holds pointers to these waiters while they queue, and adding
  // more must not move them.
  std::map<int, Waiter> waiters_;
  std::map<DestinationId, std::string> names_;
  std::map<ConnectionId, Session> sessions_;
  std::set<ConnectionId> shut_;
  std::optional<PoolTime> wake_;
  bool turn_ = false;
  std::vector<std::pair<std::string, int>> log_;
};

struct Step {
  std::string Do;
  // Compared as a whole; an empty string demands that the step cause nothing.
  std::string Want;  // the actions it causes
};
struct Case {
  std::string Name;
  std::vector<Step> Steps;
};

// Every case gets a new Script, so no connection or clock carries over. A mismatch does not stop
// the case, so later failures may just follow from the first one.
void play(const Case& c, PoolRules rules = {}) {
  Script script(rules);
  for (std::size_t i = 0; i < c.Steps.size(); ++i) {
    EXPECT_EQ(script.run(c.Steps[i].Do), c.Steps[i].Want)
        << c.Name << ", step " << i + 1 << ": " << c.Steps[i].Do;
  }
}

TEST(PoolPolicy, ServesAndDials) {
  // Idle connections are taken from the newest end, hence c1 before c2. Only the first "freed"
  // asks for a wake, since the second falls due no earlier. In the last case 100 requests start 64
  // dials; a failure leaves 63 and allows one more. When c1 opens instead, it and the 63 dials
  // still make up the 64 of EagerConnections, so the next dial waits for the 10 ms pause.
  const std::vector<Case> cases = {
      {"a freed connection serves the next request; the most recently freed goes first",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"freed c2", "wake +90000ms"},
        {"freed c1", ""},
        {"acquire a w3", "h1 w3 c1"},
        {"acquire a w4", "h1 w4 c2"},
        {"acquire a w5", "dial a"}}},
      {"a connection freed while requests wait serves the oldest; a fresh one is skipped",
       {{"add a", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"acquire a w2 fresh", "dial a"},
        {"acquire a w3", "dial a"},
        {"freed c1", "h1 w3 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"opened a c3 h1", "wake +90000ms"}}},
      {"a connection that cannot be used again is closed, and its destination forgotten",
       {{"add a", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"freed c1 closing", "close c1; turn"},
        {"turn", "forget a"}}},
      {"a failed dial fails the oldest waiting request",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"failed a", "fail w1"},
        {"opened a c1 h1", "h1 w2 c1"}}},
      {"at most 64 dials at once per destination; each ending dial makes room for one more",
       {{"add a", ""},
        {"acquire a w1..w100", "dial a x64"},
        {"failed a", "fail w1; dial a"},
        {"opened a c1 h1", "h1 w2 c1; wake +10ms"}}},
  };
  for (const Case& c : cases) play(c);
}

// Until a TLS destination has said whether it speaks HTTP/2, it gets one dial at a time.
TEST(PoolPolicy, ProbesATlsDestinationWithOneDial) {
  // In the first case w3 waits without a second dial, as the session's limit of 2 covers one
  // waiting request. After the failed probe, w2 and w3 dial together; the next failure adds no
  // dial, because the one still opening is enough for w3. Once w4 has failed the queue is empty,
  // so w5 and w6 share one probe again. The final "turn" forgets nothing, since they refer to the
  // destination by then.
  const std::vector<Case> cases = {
      {"HTTP/2: the one session carries every request, within its room",
       {{"add a tls", ""},
        {"acquire a w1..w3", "dial a"},
        {"room c1 2", ""},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1; h2 w2 c1"},
        {"streams c1 1", ""},
        {"available c1", "h2 w3 c1"},
        {"acquire a w4", ""},
        {"streams c1 1", ""},
        {"available c1", "h2 w4 c1"}}},
      {"HTTP/1.1: the rest dial side by side",
       {{"add a tls", ""},
        {"acquire a w1..w3", "dial a"},
        {"opened a c1 h1", "h1 w1 c1; dial a x2"}}},
      {"plain http is never probed", {{"add a", ""}, {"acquire a w1..w3", "dial a x3"}}},
      {"a failed probe lets the waiting requests dial side by side, then probing starts again",
       {{"add a tls", ""},
        {"acquire a w1..w3", "dial a"},
        {"failed a", "fail w1; dial a x2"},
        {"failed a", "fail w2"},
        {"acquire a w4", "dial a"},
        {"failed a", "fail w3"},
        {"failed a", "fail w4; turn"},
        {"acquire a w5..w6", "dial a"},
        {"turn", ""}}},
      {"a session that closes sends its waiting requests to a new dial",
       {{"add a tls", ""},
        {"acquire a w1", "dial a"},
        {"room c1 1", ""},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1"},
        {"acquire a w2", ""},
        {"closed c1", "dial a"},
        {"opened a c2 h2", "h2 w2 c2"}}},
  };
  for (const Case& c : cases) play(c);
}

// A destination that speaks HTTP/2 gets one dial at a time, and only for what its sessions
// cannot take; a request the server did not process goes out again on any session, first.
TEST(PoolPolicy, DialsOneSessionAtATimeForHttp2) {
  // Waiting requests are weighed against the sessions' full limits, even when those streams are
  // taken: with a limit of 4 and four active, w5 to w8 wait, and w9, the fifth, causes a dial. An
  // untold limit holds dialing back, and so does a dial under way, which is why w14 adds none. In
  // the last case w1 goes straight to the free stream past the waiting w3; w2 finds no room but is
  // put ahead of w3 and gets the next stream.
  const std::vector<Case> cases = {
      {"a new session takes one stream until it tells its limit; nothing is dialed meanwhile",
       {{"add a tls", ""},
        {"room c1 ?", ""},
        {"acquire a w1..w12", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1"},
        {"acquire a w13", ""},
        {"room c1 2", ""},
        {"available c1", "h2 w2 c1; dial a"},
        {"acquire a w14", ""},
        {"room c2 ?", ""},
        {"opened a c2 h2", "h2 w3 c2"},
        {"room c2 2", ""},
        {"available c2", "h2 w4 c2; dial a"}}},
      {"no dial while the sessions' limits cover the waiting requests",
       {{"add a tls", ""},
        {"room c1 4", ""},
        {"acquire a w1..w4", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1; h2 w2 c1; h2 w3 c1; h2 w4 c1"},
        {"acquire a w5..w8", ""},
        {"acquire a w9", "dial a"}}},
      {"a session going away has the waiting requests dial once",
       {{"add a tls", ""},
        {"room c1 2", ""},
        {"acquire a w1..w3", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1; h2 w2 c1"},
        {"goaway c1", ""},
        {"available c1", "dial a"},
        {"closed c1", ""},
        {"opened a c2 h2", "h2 w3 c2"}}},
      {"a request the server did not process takes a session with room, else goes first",
       {{"add a tls", ""},
        {"room c1 2", ""},
        {"acquire a w1..w3", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1; h2 w2 c1"},
        {"streams c1 1", ""},
        {"acquire a w1 again", "h2 w1 c1"},
        {"acquire a w2 again", ""},
        {"streams c1 1", ""},
        {"available c1", "h2 w2 c1"}}},
  };
  for (const Case& c : cases) play(c);
}

// An idle HTTP/1.1 connection is looked at before reuse only once it has been idle a second.
TEST(PoolPolicy, LooksAtALongIdleConnectionBeforeReuse) {
  // No look is logged when w3 takes c2, which has just come free. After exactly 1000 ms both
  // connections are due for one; the newest goes first, and c2, found closed, is dropped before c1
  // is tried.
  const std::vector<Case> cases = {
      {"a closed one is closed and the next idle one serves",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"freed c1", "wake +90000ms"},
        {"freed c2", ""},
        {"acquire a w3", "h1 w3 c2"},
        {"freed c2", ""},
        {"after 1000", ""},
        {"shut c2", ""},
        {"acquire a w4", "peek c2; close c2; peek c1; h1 w4 c1"}}},
      {"with none left open, a dial",
       {{"add a", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"freed c1", "wake +90000ms"},
        {"after 5000", ""},
        {"shut c1", ""},
        {"acquire a w2", "peek c1; close c1; dial a"}}},
  };
  for (const Case& c : cases) play(c);
}

// Past 64 connections, a destination gets another only after 10 ms without progress.
TEST(PoolPolicy, OpensMoreConnectionsOnlyWhenTheDestinationStalls) {
  PoolRules rules;
  // Two instead of 64 keeps the scripts short; the pause stays at 10 ms. In the first case c1's
  // answer at 5 ms counts as progress, so the wake at 10 ms finds only 5 ms of silence and asks
  // for 5 more; the dial for w4 comes at 15 ms. In the second, one pause covers all three waiting
  // requests. In the third, the closed connection brings the count below 2, so no pause is needed.
  rules.EagerConnections = 2;
  const std::vector<Case> cases = {
      {"answers that keep coming serve the queue",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"acquire a w3", "wake +10ms"},
        {"after 5", ""},
        {"freed c1", "h1 w3 c1"},
        {"after 5", "wake +5ms"},
        {"acquire a w4", ""},
        {"after 5", "dial a"}}},
      {"a silent destination still gets a connection per request, after the pause",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"acquire a w3..w5", "wake +10ms"},
        {"after 10", "dial a x3"},
        {"opened a c3 h1", "h1 w3 c3"}}},
      {"a connection that cannot be used again makes room for a waiting request",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"acquire a w3", "wake +10ms"},
        {"freed c1 closing", "close c1; dial a"}}},
  };
  for (const Case& c : cases) play(c, rules);
}

// Idle connections beyond 2 per destination and 100 in all are closed, oldest first, two turns
// after they came free: requests started in the meantime take them first. (The turns alone: no
// idle time asked for.)
TEST(PoolPolicy, TrimsIdleConnectionsATurnLater) {
  PoolRules rules;
  // Small enough for two destinations, each within its own cap of 2, to exceed the total together.
  // With an idle time of zero only the two turns delay the trim: the first marks the time, the
  // second closes what was idle by then. In the first case w5 takes c4 in between, which leaves
  // three idle and just c1 to close. In the last, four are idle against three allowed, and c3,
  // freed first, goes.
  rules.MaxIdleTotal = 3;
  rules.TrimAfterIdle = milliseconds(0);
  const std::vector<Case> cases = {
      {"per destination",
       {{"add a", ""},
        {"acquire a w1..w4", "dial a x4"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"opened a c3 h1", "h1 w3 c3"},
        {"opened a c4 h1", "h1 w4 c4"},
        {"freed c1", "wake +90000ms"},
        {"freed c2", ""},
        {"freed c3", "turn"},
        {"freed c4", ""},
        {"turn", "turn"},
        {"acquire a w5", "h1 w5 c4"},
        {"turn", "close c1"},
        {"acquire a w6", "h1 w6 c3"},
        {"acquire a w7", "h1 w7 c2"},
        {"acquire a w8", "dial a"}}},
      {"freed after the turn that marks the time: trimmed only two turns later",
       {{"add a", ""},
        {"acquire a w1..w3", "dial a x3"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"opened a c3 h1", "h1 w3 c3"},
        {"freed c1", "wake +90000ms"},
        {"freed c2", ""},
        {"turn", ""},
        {"freed c3", "turn"},
        {"turn", "turn"},
        {"turn", "close c1"}}},
      {"in all: the oldest idle of any destination",
       {{"add a", ""},
        {"add b", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"acquire b w3..w4", "dial b x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"opened b c3 h1", "h1 w3 c3"},
        {"opened b c4 h1", "h1 w4 c4"},
        {"freed c3", "wake +90000ms"},
        {"freed c1", ""},
        {"freed c2", ""},
        {"after 1", ""},
        {"freed c4", "turn"},
        {"turn", "turn"},
        {"turn", "close c3"},
        {"turn", ""}}},
  };
  for (const Case& c : cases) play(c, rules);
}

// Through a burst, the connections that answers free beyond the caps stay for the next requests;
// once they have been idle for 250 ms, the caps hold again.
// A destination within its cap does not bring the trim back at once: the loop still sleeps
// until another destination's surplus has been idle long enough.
TEST(PoolPolicy, AnIdleDestinationWithinItsCapLetsTheTrimWait) {
  // c1 has been idle for a second, far beyond 250 ms, but a holds one connection against a cap of
  // 2. If it counted, the trim would be due at once, and turns would follow one another without a
  // pause until b's surplus came of age. The expected wake is therefore measured from c2, b's
  // oldest.
  const std::vector<Case> cases = {
      {"b's surplus waits its 250 ms although a's connection is older",
       {{"add a", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"freed c1", "wake +90000ms"},
        {"after 1000", ""},
        {"add b", ""},
        {"acquire b w2..w4", "dial b x3"},
        {"opened b c2 h1", "h1 w2 c2"},
        {"opened b c3 h1", "h1 w3 c3"},
        {"opened b c4 h1", "h1 w4 c4"},
        {"freed c2", ""},
        {"freed c3", ""},
        {"freed c4", "turn"},
        {"turn", "turn"},
        {"turn", "wake +250ms"}}},
  };
  for (const Case& c : cases) play(c);
}

TEST(PoolPolicy, KeepsTheSurplusThroughABurst) {
  // Common start: four connections idle since time 0 against a cap of 2, both turns run, and the
  // next trim due at 250 ms.
  const std::vector<Step> four_freed = {
      {"add a", ""},
      {"acquire a w1..w4", "dial a x4"},
      {"opened a c1 h1", "h1 w1 c1"},
      {"opened a c2 h1", "h1 w2 c2"},
      {"opened a c3 h1", "h1 w3 c3"},
      {"opened a c4 h1", "h1 w4 c4"},
      {"freed c1", "wake +90000ms"},
      {"freed c2", ""},
      {"freed c3", "turn"},
      {"freed c4", ""},
      {"turn", "turn"},
      {"turn", "wake +250ms"},
  };
  // Copies the start before adding to it, so the cases built from it do not affect one another.
  const auto after_four_freed = [&](std::vector<Step> more) {
    std::vector<Step> steps = four_freed;
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // In the first case c4, c3 and c2 come free again at 100 ms. The wake at 250 ms was already set,
  // finds them idle for 150 ms and asks for 100 more; at 350 ms c4 goes, as it was freed first
  // this time. The "wake +89750ms" in between is the 90 s timeout of time 0 asked for again, seen
  // from 250 ms. In the third case only one of three is surplus, so c1 goes and nothing follows.
  const std::vector<Case> cases = {
      {"reused within the idle time: nothing closed, nothing dialed; then the surplus goes",
       after_four_freed({{"after 100", ""},
                         {"acquire a w5..w8", "h1 w5 c4; h1 w6 c3; h1 w7 c2; h1 w8 c1"},
                         {"freed c4", ""},
                         {"freed c3", ""},
                         {"freed c2", "turn"},
                         {"turn", "turn"},
                         {"turn", ""},
                         // The first look finds them idle for 150 ms only; the next, 250 ms.
                         {"after 150", "wake +89750ms; turn"},
                         {"turn", "turn"},
                         {"turn", "wake +100ms"},
                         {"after 100", "wake +89650ms; turn"},
                         {"turn", "turn"},
                         {"turn", "close c4"}})},
      {"the burst over: the surplus closed after 250 ms idle, oldest first",
       after_four_freed({{"after 249", ""},
                         {"after 1", "wake +89750ms; turn"},
                         {"turn", "turn"},
                         {"turn", "close c1; close c2"},
                         {"acquire a w5..w7", "h1 w5 c4; h1 w6 c3; dial a"}})},
      {"freed at different times: each closed once it has been idle 250 ms",
       {{"add a", ""},
        {"acquire a w1..w3", "dial a x3"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"opened a c3 h1", "h1 w3 c3"},
        {"freed c1", "wake +90000ms"},
        {"after 100", ""},
        {"freed c2", ""},
        {"freed c3", "turn"},
        {"turn", "turn"},
        {"turn", "wake +150ms"},
        {"after 150", "wake +89750ms; turn"},
        {"turn", "turn"},
        {"turn", "close c1"},
        {"after 1000", ""}}},
  };
  for (const Case& c : cases) play(c);
}

// What has been idle for 90 s is closed; a destination nothing refers to is forgotten.
TEST(PoolPolicy, ClosesWhatIsIdleFor90Seconds) {
  // One wake serves everything idle: c1, free since 0, goes at 90 s, and the next wake is set for
  // c2, free since 30 s. A session with active streams is passed over, and its clock starts when
  // they reach 0. In the third case that is at 10 s, so it closes at 100 s despite the events
  // between; in the fourth, one of two streams ends at 60 s and the last at 80 s, so it closes at
  // 170 s. A closed session's destination is forgotten only after "closed" and one more turn.
  const std::vector<Case> cases = {
      {"connections, by one wake at a time",
       {{"add a", ""},
        {"acquire a w1..w2", "dial a x2"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"opened a c2 h1", "h1 w2 c2"},
        {"freed c1", "wake +90000ms"},
        {"after 30000", ""},
        {"freed c2", ""},
        {"after 60000", "close c1; wake +30000ms"},
        {"after 30000", "close c2; turn"},
        {"turn", "forget a"}}},
      {"a session without active streams",
       {{"add a tls", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1"},
        {"after 90000", ""},
        {"streams c1 0", ""},
        {"available c1", "wake +90000ms"},
        {"after 90000", "close c1"},
        {"closed c1", "turn"},
        {"turn", "forget a"}}},
      {"an idle session's clock runs on while the server changes its room or goes away",
       {{"add a tls", ""},
        {"acquire a w1", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1"},
        {"after 10000", ""},
        {"streams c1 0", ""},
        {"available c1", ""},
        {"after 60000", ""},
        {"room c1 50", ""},
        {"available c1", ""},
        {"after 20000", "wake +10000ms"},
        {"goaway c1", ""},
        {"available c1", ""},
        {"after 10000", "close c1"}}},
      {"a session's clock starts again when its last stream ends, not when one of several does",
       {{"add a tls", ""},
        {"acquire a w1..w2", "dial a"},
        {"opened a c1 h2", "wake +90000ms; h2 w1 c1; h2 w2 c1"},
        {"after 60000", ""},
        {"streams c1 1", ""},
        {"available c1", ""},
        {"after 20000", ""},
        {"streams c1 0", ""},
        {"available c1", ""},
        {"after 10000", "wake +80000ms"},
        {"after 80000", "close c1"}}},
      {"a destination with an idle connection is kept; with none, forgotten",
       {{"add a", ""},
        {"add b", ""},
        {"acquire a w1", "dial a"},
        {"acquire b w2", "dial b"},
        {"opened a c1 h1", "h1 w1 c1"},
        {"failed b", "fail w2; turn"},
        {"freed c1", "wake +90000ms"},
        {"turn", "forget b"}}},
  };
  for (const Case& c : cases) play(c);
}

// Drives Script directly, because it also has to ask knows() between steps, which a Case cannot
// express.
TEST(PoolPolicy, AForgottenDestinationIsMadeAfreshWhenSeenAgain) {
  Script script({});
  script.run("add a");
  script.run("acquire a w1");
  script.run("failed a");
  // The failed dial left nothing that refers to the destination, yet it stays known until the turn
  // ends, so a request arriving within that turn could still use it.
  EXPECT_TRUE(script.knows("a"));
  EXPECT_EQ(script.run("turn"), "forget a");
  EXPECT_FALSE(script.knows("a"));
  script.run("add a");
  // The dial shows that the second "add" made a working entry, with no trace of the earlier
  // failure or its queue.
  EXPECT_EQ(script.run("acquire a w2"), "dial a");
}

}  // namespace
}  // namespace larkspur::http
