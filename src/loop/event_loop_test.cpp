#include "loop/event_loop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "loop/liveness.h"

namespace larkspur::loop {
namespace {

using std::chrono::milliseconds;

// What a scenario saw, as "<what>@<turn>" entries. Turns are numbered from 0 by the distinct
// turn numbers met (turns in which nothing was noted are not counted): equal numbers, same turn.
struct Trace {
  EventLoop* Loop = nullptr;
  std::vector<std::uint64_t> Turns;
  std::string Text;

  void note(const std::string& what) {
    auto at = std::find(Turns.begin(), Turns.end(), Loop->turnNumber());
    if (at == Turns.end()) at = Turns.insert(Turns.end(), Loop->turnNumber());
    if (!Text.empty()) Text += ' ';
    Text += what + "@" + std::to_string(at - Turns.begin());
  }
};

// A pipe whose read end the loop watches (level-triggered); the watcher runs `OnReady`.
struct WatchedPipe final : Watcher {
  std::array<int, 2> Fds{-1, -1};
  std::function<void()> OnReady;

  WatchedPipe() { EXPECT_EQ(::pipe(Fds.data()), 0); }
  ~WatchedPipe() override {
    for (const int fd : Fds) ::close(fd);
  }
  WatchedPipe(const WatchedPipe&) = delete;
  WatchedPipe& operator=(const WatchedPipe&) = delete;

  void makeReadable() const { EXPECT_EQ(::write(Fds[1], "x", 1), 1); }
  void onReady(std::uint32_t /*events*/) override {
    if (OnReady) OnReady();
  }
};

// Notes its own destruction.
struct Noisy {
  Trace* Seen;
  std::string Name;
  Noisy(Trace* seen, std::string name) : Seen(seen), Name(std::move(name)) {}
  ~Noisy() { Seen->note("~" + Name); }
  Noisy(const Noisy&) = delete;
  Noisy& operator=(const Noisy&) = delete;
};

// Everything one scenario needs: a loop (not running yet), the trace, and two pipes.
struct Scene {
  EventLoop Loop;
  Trace Seen;
  WatchedPipe A;
  WatchedPipe B;
  TimePoint T0 = Clock::now();
  Scene() { Seen.Loop = &Loop; }
  void note(const std::string& what) { Seen.note(what); }
  void watch(int fd, Watcher* watcher) { EXPECT_TRUE(Loop.add(fd, EPOLLIN, watcher)); }
  // Pipe A, readable and watched: its one readiness notes "socket" and stops watching it.
  void readableOnce() {
    watch(A.Fds[0], &A);
    A.OnReady = [this] {
      note("socket");
      Loop.remove(A.Fds[0]);
    };
    A.makeReadable();
  }
};

// The error's text, or "ok".
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().Text; }

// The order of one turn and where work started from inside it lands (event_loop.h has the rules).
TEST(EventLoop, OneTurnRunsSocketsTimersPostedNextTurnThenDeferredWork) {
  struct Case {
    const char* Name;
    std::function<void(Scene&)> Setup;  // runs before run(), which counts as the loop thread
    const char* Expected;
  };
  const std::vector<Case> cases = {
      {"sockets, timers in time order, posted, deferred",
       [](Scene& s) {
         s.readableOnce();
         s.Loop.defer([&s] { s.note("deferred"); });
         s.Loop.post([&s] { s.note("posted"); });
         s.Loop.schedule(s.T0 - milliseconds(1), [&s] { s.note("later"); });
         s.Loop.schedule(s.T0 - milliseconds(2), [&s] { s.note("earlier"); });
         s.Loop.schedule(s.T0 - milliseconds(1), [&s] { s.note("same-time-second"); });
       },
       "socket@0 earlier@0 later@0 same-time-second@0 posted@0 deferred@0"},
      {"work deferred by a socket, a timer or posted work runs after all of them, same turn",
       [](Scene& s) {
         s.watch(s.A.Fds[0], &s.A);
         s.A.OnReady = [&s] {
           s.Loop.remove(s.A.Fds[0]);
           s.Loop.defer([&s] { s.note("from-socket"); });
         };
         s.A.makeReadable();
         s.Loop.schedule(s.T0, [&s] { s.Loop.defer([&s] { s.note("from-timer"); }); });
         s.Loop.post([&s] { s.Loop.defer([&s] { s.note("from-posted"); }); });
       },
       "from-socket@0 from-timer@0 from-posted@0"},
      {"work deferred by deferred work waits one turn",
       [](Scene& s) {
         s.Loop.defer([&s] {
           s.note("outer");
           s.Loop.defer([&s] { s.note("inner"); });
         });
         s.Loop.defer([&s] { s.note("outer-second"); });
       },
       "outer@0 outer-second@0 inner@1"},
      {"the turn number goes up by one each turn, one that runs only deferred work too",
       [](Scene& s) {
         s.Loop.defer([&s] {
           s.note(s.Loop.turnNumber() == 1 ? "first" : "not-first");
           s.Loop.defer([&s] { s.note(s.Loop.turnNumber() == 2 ? "second" : "not-second"); });
         });
       },
       "first@0 second@1"},
      {"next-turn work runs after the next turn's readiness, before its deferred work",
       [](Scene& s) {
         // A reader that yields from its readiness goes on only after the answer that came
         // meanwhile has been served; work it asks for then still runs in that turn.
         s.watch(s.A.Fds[0], &s.A);
         s.watch(s.B.Fds[0], &s.B);
         s.A.OnReady = [&s] {
           s.note("socket");
           s.Loop.remove(s.A.Fds[0]);
           s.Loop.nextTurn([&s] {
             s.note("next-turn");
             s.Loop.defer([&s] { s.note("its-deferred"); });
             s.Loop.nextTurn([&s] { s.note("again"); });
           });
           s.Loop.defer([&s] {
             s.note("deferred");
             s.B.makeReadable();
           });
         };
         s.B.OnReady = [&s] {
           s.note("answer");
           s.Loop.remove(s.B.Fds[0]);
           s.Loop.defer([&s] { s.note("answer-deferred"); });
         };
         s.A.makeReadable();
       },
       "socket@0 deferred@0 answer@1 next-turn@1 answer-deferred@1 its-deferred@1 again@2"},
      {"next-turn work does not wait in epoll, and work handed over before run() waits for the "
       "first readiness",
       [](Scene& s) {
         s.readableOnce();
         s.Loop.nextTurn([&s] { s.note("first"); });
         s.Loop.defer([&s] {
           s.Loop.nextTurn(
               [&s] { s.note(s.Loop.now() - s.T0 < milliseconds(20) ? "at-once" : "waited"); });
         });
       },
       "socket@0 first@0 at-once@1"},
      {"a timer scheduled by a timer waits one turn, even when already due",
       [](Scene& s) {
         s.Loop.schedule(s.T0, [&s] {
           s.note("first");
           s.Loop.schedule(s.Loop.now() - milliseconds(5), [&s] { s.note("second"); });
         });
       },
       "first@0 second@1"},
      {"a timer cancelled by an earlier one in the same turn never runs",
       [](Scene& s) {
         auto victim = std::make_shared<TimerId>(0);
         s.Loop.schedule(s.T0 - milliseconds(2), [&s, victim] {
           s.note("canceller");
           s.Loop.cancel(*victim);
         });
         *victim = s.Loop.schedule(s.T0 - milliseconds(1), [&s] { s.note("victim"); });
       },
       "canceller@0"},
      {"deleteSoon destroys once the asking callback returned, in deferred order",
       [](Scene& s) {
         s.Loop.schedule(s.T0, [&s] {
           s.Loop.defer([&s] { s.note("deferred-before"); });
           s.Loop.deleteSoon(std::make_unique<Noisy>(&s.Seen, "doomed"));
           s.Loop.defer([&s] { s.note("deferred-after"); });
           s.note("callback-returns");
         });
       },
       "callback-returns@0 deferred-before@0 ~doomed@0 deferred-after@0"},
      {"a post made by posted work runs in the next turn",
       [](Scene& s) {
         s.Loop.post([&s] {
           s.note("posted");
           s.Loop.post([&s] { s.note("posted-again"); });
         });
       },
       "posted@0 posted-again@1"},
      {"readiness fetched for a descriptor removed in the same turn is dropped, even when its "
       "number is registered again",
       [](Scene& s) {
         // Whichever of the two epoll reports first removes the other and puts a fresh pipe under
         // the other's descriptor number with a new watcher; that watcher must not hear the
         // stale event.
         auto reborn = std::make_shared<WatchedPipe>();
         reborn->OnReady = [&s] { s.note("reborn"); };
         const auto first = [&s, reborn](WatchedPipe& self, WatchedPipe& other) {
           s.note("socket");
           s.Loop.remove(self.Fds[0]);
           s.Loop.remove(other.Fds[0]);
           ASSERT_EQ(::dup2(reborn->Fds[0], other.Fds[0]), other.Fds[0]);
           s.watch(other.Fds[0], reborn.get());
           s.Loop.defer([&s, fd = other.Fds[0], reborn] { s.Loop.remove(fd); });
         };
         s.A.OnReady = [&s, first] { first(s.A, s.B); };
         s.B.OnReady = [&s, first] { first(s.B, s.A); };
         s.watch(s.A.Fds[0], &s.A);
         s.watch(s.B.Fds[0], &s.B);
         s.A.makeReadable();
         s.B.makeReadable();
       },
       "socket@0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Scene s;
    c.Setup(s);
    s.Loop.schedule(s.T0 + milliseconds(30), [&s] { s.Loop.stop(); });
    s.Loop.run();
    EXPECT_EQ(s.Seen.Text, c.Expected);
  }
}

TEST(EventLoop, TimersFireInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::string order;
  const auto t0 = Clock::now();
  loop.schedule(t0 + milliseconds(30), [&] { order += "c"; });
  const TimerId first = loop.schedule(t0 + milliseconds(10), [&] { order += "a"; });
  const TimerId dropped = loop.schedule(t0 + milliseconds(20), [&] { order += "x"; });
  loop.schedule(t0 + milliseconds(20), [&] { order += "b"; });
  loop.schedule(t0 + milliseconds(40), [&] { loop.stop(); });
  loop.cancel(dropped);
  loop.cancel(dropped);  // twice, and ids never issued: no-ops
  loop.cancel(0);
  loop.cancel(~TimerId{0});
  EXPECT_EQ(loop.timersPending(), 4U);
  loop.run();
  loop.cancel(first);  // fired: a no-op
  EXPECT_EQ(order, "abc");
  EXPECT_GE(Clock::now() - t0, milliseconds(40));
  EXPECT_EQ(loop.timersPending(), 0U);
}

// The observer hears the end of every turn once all of the turn's deferred work has run, its own
// deferrals included; removed, it hears nothing more.
TEST(EventLoop, TurnObserverHearsEachTurnEndAfterItsDeferredWork) {
  struct Observer final : TurnObserver {
    Scene* S = nullptr;
    void turnEnded() override { S->note("end"); }
    void aborting() override { S->note("aborting"); }
  };
  Scene s;
  Observer observer;
  observer.S = &s;
  s.Loop.setTurnObserver(&observer);
  s.Loop.schedule(s.T0, [&s] {
    s.note("timer");
    s.Loop.defer([&s] {
      s.note("deferred");
      s.Loop.defer([&s] {
        s.note("deferred-again");
        s.Loop.setTurnObserver(nullptr);
        s.Loop.stop();
      });
    });
  });
  s.Loop.run();
  EXPECT_EQ(s.Seen.Text, "timer@0 deferred@0 end@0 deferred-again@1");
}

// A descriptor the loop cannot watch fails its own registration, not the process: epoll refuses a
// regular file (EPERM) and a change it cannot make (EPOLLEXCLUSIVE with MOD); a refused change
// keeps the registration as it was, and the loop goes on serving its descriptors.
TEST(EventLoop, RefusedRegistrationIsAnErrorAndTheLoopGoesOn) {
  EventLoop loop;
  std::string heard;
  WatchedPipe watched;
  WatchedPipe stranger;
  stranger.OnReady = [&] { heard += "stranger "; };

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string refused = outcome(loop.add(::fileno(file), EPOLLIN, &stranger));
  (void)std::fclose(file);
  EXPECT_EQ(refused, "epoll_ctl: operation not permitted");
  ASSERT_EQ(outcome(loop.add(watched.Fds[0], EPOLLIN, &watched)), "ok");
  EXPECT_EQ(outcome(loop.modify(watched.Fds[0], EPOLLIN | EPOLLEXCLUSIVE, &stranger)),
            "epoll_ctl: invalid argument");

  watched.OnReady = [&] {
    heard += "watched ";
    loop.remove(watched.Fds[0]);
    loop.stop();
  };
  watched.makeReadable();
  loop.schedule(Clock::now() + milliseconds(2000), [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(heard, "watched ");
}

// A cancelled timer leaves nothing behind: not its entry, not its callback's captures, and the
// slots grow only with the timers pending at once. Ids are never 0 and never come back.
TEST(EventLoop, CancelRemovesATimerAtOnce) {
  EventLoop loop;
  const auto far = Clock::now() + std::chrono::hours(1);
  auto captured = std::make_shared<int>(0);
  std::set<TimerId> ids;
  for (int i = 0; i < 600'000; ++i) {
    const TimerId id = loop.schedule(far, [captured] {});
    if (i < 10'000) {
      EXPECT_TRUE(ids.insert(id).second);
    }
    loop.cancel(id);
  }
  EXPECT_EQ(loop.timersPending(), 0U);
  EXPECT_EQ(loop.timerSlots(), 1U);
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(ids.contains(0));

  // Cancelled out of order from a large heap, the rest still fire in time order.
  const auto t0 = Clock::now();
  std::vector<TimerId> timers;
  std::vector<int> fired;
  for (int i = 0; i < 1000; ++i) {
    const int at = (i * 7919) % 1000;  // a permutation of 0..999
    timers.push_back(
        loop.schedule(t0 - milliseconds(1000 - at), [&fired, at] { fired.push_back(at); }));
  }
  for (std::size_t i = 0; i < timers.size(); i += 3) loop.cancel(timers[i]);
  EXPECT_EQ(loop.timersPending(), 666U);
  loop.schedule(t0 + milliseconds(5), [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(fired.size(), 666U);
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  EXPECT_EQ(loop.timersPending(), 0U);
}

TEST(EventLoop, WorkPostedFromManyThreadsRunsOnTheLoopThreadInEachPostersOrder) {
  EventLoop loop;
  std::thread runner([&] { loop.run(); });
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> posters;
  posters.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          EXPECT_TRUE(loop.inLoopThread());
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  loop.stop();  // posted behind everything else
  runner.join();
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

// run() may be called again after stop(): each call runs until the stop asked during it.
TEST(EventLoop, RunsAgainAfterAStop) {
  EventLoop loop;
  int turns = 0;
  for (int round = 1; round <= 3; ++round) {
    loop.defer([&] {
      ++turns;
      loop.stop();
    });
    loop.run();
    EXPECT_EQ(turns, round);
  }
}

// A loop that ends with work still deferred destroys what deleteSoon() was given and frees the
// deferred callbacks without running them (nothing leaks, nothing runs on a half-gone owner).
TEST(EventLoop, DestructionDestroysObjectsGivenToDeleteSoonAndDropsOtherWork) {
  Trace seen;
  auto captured = std::make_shared<int>(0);
  {
    EventLoop loop;
    seen.Loop = &loop;
    loop.defer([&seen, captured] { seen.note("ran"); });
    loop.deleteSoon(std::make_unique<Noisy>(&seen, "doomed"));
    loop.schedule(Clock::now() + std::chrono::hours(1), [captured] {});
    loop.post([captured] {});
  }
  EXPECT_EQ(seen.Text, "~doomed@0");
  EXPECT_EQ(captured.use_count(), 1);
}

// The analyzer loses the block's count inside std::function and takes the last wrapper's release
// for a leak; AddressSanitizer's leak check runs these tests for real.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
// Bound work runs, with its arguments, only while its owner lives; copies and moves of it share
// the owner's fate, and a wrapper that outlives the owner is freed without a leak.
TEST(Liveness, BoundWorkRunsOnlyWhileItsOwnerLives) {
  std::vector<std::string> ran;
  auto owner = std::make_unique<Liveness>();
  auto bound = owner->bind([&ran](std::string what) { ran.push_back(std::move(what)); });
  bound("direct");
  std::function<void(std::string)> kept = bound;
  std::function<void(std::string)> moved = std::move(kept);
  moved("moved");
  owner.reset();
  bound("direct after");
  moved("moved after");
  EXPECT_EQ(ran, (std::vector<std::string>{"direct", "moved"}));
  const std::function<void(std::string)> copy_of_dead = moved;  // copying a dead one is fine
  copy_of_dead("dead");
  EXPECT_EQ(ran.size(), 2U);
}

// Work deferred for an object that is destroyed before the deferred step never runs.
TEST(Liveness, DeferredWorkOfADestroyedObjectDoesNotRun) {
  EventLoop loop;
  std::string seen;
  auto first = std::make_unique<Liveness>();
  const Liveness second;
  loop.defer(*first, [&] { seen += "first "; });
  loop.defer(second, [&] { seen += "kept "; });
  loop.nextTurn(second.bind([&] { seen += "second "; }));
  first.reset();
  loop.defer([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(seen, "second kept ");
}

// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

}  // namespace
}  // namespace larkspur::loop
