// Runs an event loop on the calling thread until a condition holds, for tests and benchmarks that
// drive code on the loop from outside it.
#pragma once

#include <chrono>
#include <functional>

#include "loop/event_loop.h"

namespace larkspur::testsupport {

// Runs `loop` until `done()` holds or `limit` has passed; true when `done()` held. `done()` is
// asked before the first turn, at the end of every turn, and at least every 5 ms, so a condition
// that another thread makes true (a peer on a thread of its own) is seen too. The loop's turn
// observer (a logger attached to it) is told of every turn as before.
inline bool runUntil(loop::EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if (done()) return true;

  struct Watch final : loop::TurnObserver {
    loop::EventLoop& Loop;
    const std::function<bool()>& Done;
    loop::TurnObserver* Before;
    loop::TimePoint Deadline;
    bool Held = false;
    bool Stopped = false;

    Watch(loop::EventLoop& l, const std::function<bool()>& d, loop::TimePoint deadline)
        : Loop(l), Done(d), Before(l.turnObserver()), Deadline(deadline) {}
    void turnEnded() override {
      if (Before != nullptr) Before->turnEnded();
      if (Stopped) return;
      Held = Done();
      if (Held || loop::Clock::now() >= Deadline) {
        Stopped = true;
        Loop.stop();
      }
    }
    void aborting() override {
      if (Before != nullptr) Before->aborting();
    }
  };

  Watch watch(loop, done, loop::Clock::now() + limit);
  loop.setTurnObserver(&watch);
  // A turn at least every 5 ms, so the deadline and other threads' news are seen.
  loop::TimerId tick = 0;
  std::function<void()> again = [&] {
    tick = loop.schedule(loop.now() + std::chrono::milliseconds(5), again);
  };
  again();
  loop.run();
  loop.cancel(tick);
  if (loop.turnObserver() == &watch) loop.setTurnObserver(watch.Before);
  return watch.Held;
}

}  // namespace larkspur::testsupport
