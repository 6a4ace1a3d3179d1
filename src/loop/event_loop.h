// One thread's event loop: epoll readiness, timers, work deferred on the loop thread and work
// posted from other threads. Every replay and the history request run on it, so no request costs
// an OS thread or a wake-up of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/epoll.h>

#include "base/result.h"
#include "loop/liveness.h"

namespace larkspur::loop {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Receives the readiness of one descriptor (the epoll event bits).
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void onReady(std::uint32_t events) = 0;
};

using TimerId = std::uint64_t;

// Told at the end of every turn, once its deferred work has run, and before the loop ends the
// process on a failure it cannot go on from: the logger writes what a turn logged with one write,
// and everything it holds before the process goes.
class TurnObserver {
 public:
  virtual ~TurnObserver() = default;
  virtual void turnEnded() = 0;
  virtual void aborting() = 0;
};

// One turn of the loop, in this order:
//   1. Wait in epoll_wait: not at all when deferred, next-turn or posted work is waiting or a
//      timer is due, otherwise until the earliest timer (or a post wakes the loop).
//   2. Read the clock once: now() is this instant for the whole turn; turnNumber() counts up.
//   3. Ready descriptors, in the order epoll reports them. A descriptor removed earlier in the
//      turn is skipped, even if its number was registered again meanwhile.
//   4. Timers due at now(), earliest first, equal times in scheduling order. A timer scheduled
//      during this step waits for the next turn, so a timer that re-arms itself cannot hold the
//      loop; a timer cancelled during this step (or anywhere) never runs.
//   5. Work posted by other threads, in posting order; a post made during this step runs in the
//      next turn.
//   6. Next-turn work: everything handed to nextTurn() before this turn's epoll_wait, in order.
//      nextTurn() called during this turn, this step included, runs in the next turn.
//   7. Deferred work and deferred deletions: everything deferred before this step began, in the
//      order it was deferred. Work deferred during this step runs in the next turn, which then
//      does not wait.
//   8. The turn observer, if one is set (setTurnObserver).
// Deferred work comes last so that whatever steps 3 to 6 asked to happen "right after" (a
// follow-up read, a notice to an observer, the destruction of an object whose callback asked for
// it) happens in the same turn, once every callback of the turn has returned, and before the loop
// sleeps. Next-turn work is for a reader that yields after a bounded batch: it goes on only once
// epoll has been asked again and the readiness it reported (answers that came meanwhile) has
// been served. In comments, "later in this turn" means defer() and "next turn" nextTurn().
class EventLoop {
 public:
  EventLoop();
  // Objects still waiting in deleteSoon() are destroyed; other deferred, next-turn, posted and
  // timer work that never ran is freed without running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Descriptors (loop thread only, or before run()). `events` are epoll bits; sockets of the HTTP
  // engine register once with EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET and never change them.
  // The watcher must outlive its registration. remove() before closing the descriptor.
  // add() and modify() fail with "epoll_ctl: <cause>" (the limit on watched descriptors, no
  // memory, a descriptor epoll cannot watch); the descriptor then stays as it was, unregistered
  // or with its former events and watcher.
  Result<void> add(int fd, std::uint32_t events, Watcher* watcher);
  Result<void> modify(int fd, std::uint32_t events, Watcher* watcher);
  void remove(int fd);

  // Timers (loop thread only, or before run()). `fn` runs once on the loop thread at or after
  // `when`, unless cancelled first. cancel() removes the timer at once and frees `fn`, so a
  // cancelled timer costs nothing afterwards. Ids are never reused and never 0; cancelling a
  // fired or unknown id is a no-op. The owner of a timer cancels it in its destructor.
  TimerId schedule(TimePoint when, std::function<void()> fn);
  void cancel(TimerId id);

  // Loop thread only (or before run()): runs `fn` in the deferred step of this turn (see above),
  // never inside this call. This is the one way to run work "soon" on the loop thread. Work that
  // names an object which may be gone by then uses the second form: it is skipped once `owner`,
  // the object's Liveness, is gone. The token is kept beside `fn`, so a small `fn` (an object
  // pointer and a value) costs no allocation.
  void defer(std::function<void()> fn);
  void defer(const Liveness& owner, std::function<void()> fn);

  // Loop thread only (or before run()): runs `fn` in the next turn, after that turn's readiness,
  // timers and posts and before its deferred work (step 6 above). The next turn does not wait in
  // epoll for it. Like defer(), work that names an object is wrapped with Liveness::bind().
  void nextTurn(std::function<void()> fn);

  // Loop thread only (or before run()): destroys `object` in the deferred step, after the
  // callback that asked for it has returned. For objects that may have a member function on the
  // stack when their owner lets them go (connections, sessions, dials, exchanges).
  template <class T>
  void deleteSoon(std::unique_ptr<T> object) {
    if (object) deferDelete(object.release(), [](void* p) { delete static_cast<T*>(p); });
  }

  // Any thread: runs `fn` on the loop thread soon, in posting order. The loop is woken (one
  // eventfd write) only when it might be asleep, so a burst of posts costs no system call each.
  // On the loop thread itself, use defer(). The program has one thread and posts nothing but
  // stop(); tests post from the threads of their peers.
  void post(std::function<void()> fn);

  // Loop thread only (or before run()): the one observer told at the end of each turn and before
  // the loop aborts; nullptr removes it. The observer must outlive its setting.
  void setTurnObserver(TurnObserver* observer) { observer_ = observer; }
  TurnObserver* turnObserver() const { return observer_; }

  // The time at the start of the current turn of the loop (cheap; exact enough for limits).
  TimePoint now() const { return now_; }
  // The current turn's number: 0 before the first, one more at the start of each turn, whatever
  // it runs. For work counted per turn (two turns may read the same time).
  std::uint64_t turnNumber() const { return turn_number_; }

  // Runs turns until stop() is called; the calling thread becomes the loop thread. It may be
  // called again once it has returned.
  void run();
  // Any thread: run() returns after its current turn.
  void stop();
  bool inLoopThread() const { return std::this_thread::get_id() == thread_.load(); }

  // Timers scheduled and not yet fired or cancelled, and the slots kept for them (which grow only
  // with the number of timers pending at once); for tests and benchmarks.
  std::size_t timersPending() const { return heap_.size(); }
  std::size_t timerSlots() const { return slots_.size(); }

 private:
  // A timer's place in the heap. `Seq` orders equal times by scheduling and tells timers
  // scheduled during the timer step apart.
  struct HeapEntry {
    TimePoint When;
    std::uint64_t Seq = 0;
    std::uint32_t Slot = 0;
  };
  // The callback of a timer and where its entry sits in the heap; reused through a free list,
  // with a generation that makes each id distinct.
  struct TimerSlot {
    std::function<void()> Fn;
    std::uint32_t Generation = 0;
    std::uint32_t HeapIndex = 0;
    bool Pending = false;
  };
  // A deferred callback (skipped once its owner is gone), or an object to destroy.
  struct Deferred {
    std::function<void()> Fn;
    void* Doomed = nullptr;
    void (*Destroy)(void*) = nullptr;
    Liveness::Token Owner;
  };
  struct Registration {
    Watcher* Target = nullptr;
    std::uint32_t Generation = 0;
  };

  void deferDelete(void* object, void (*destroy)(void*));
  void turn();
  int waitMillis() const;
  void runTimers();
  void runPosted();
  void runNextTurn();
  void runDeferred();

  static bool earlier(const HeapEntry& a, const HeapEntry& b) {
    return a.When != b.When ? a.When < b.When : a.Seq < b.Seq;
  }
  void place(std::size_t index, const HeapEntry& entry);
  void siftUp(std::size_t index);
  void siftDown(std::size_t index);
  void eraseAt(std::size_t index);
  TimerSlot* find(TimerId id);
  void freeSlot(std::uint32_t slot);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> thread_{};
  // Indexed by descriptor. The generation travels in the epoll event, so an event that was
  // already fetched for a descriptor removed (and perhaps reused) in the same turn is dropped.
  std::vector<Registration> registrations_;
  std::uint32_t generation_ = 0;
  TimePoint now_ = Clock::now();
  std::uint64_t turn_number_ = 0;

  // A binary min-heap of timers; each slot knows its entry's index, so cancel() removes the
  // entry where it is instead of leaving it to its deadline.
  std::vector<HeapEntry> heap_;
  std::vector<TimerSlot> slots_;
  std::vector<std::uint32_t> free_slots_;
  std::uint64_t next_seq_ = 1;

  std::vector<Deferred> deferred_;                   // loop thread only: for the next deferred step
  std::vector<Deferred> running_deferred_;           // loop thread only: the batch being run
  std::vector<std::function<void()>> next_turn_;     // loop thread only: for the next turn
  std::vector<std::function<void()>> running_next_;  // loop thread only: due in this turn

  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by posted_mutex_
  bool asleep_ = false;  // guarded by posted_mutex_: loop may be in epoll_wait
  std::vector<std::function<void()>> running_;  // loop thread only: the batch being run

  TurnObserver* observer_ = nullptr;
};

}  // namespace larkspur::loop
