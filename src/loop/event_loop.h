// One thread's event loop: epoll readiness, timers, and work posted from other threads. Every
// replay and the history request run on it, so no request costs an OS thread or a wake-up of its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace larkspur::loop {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Receives the readiness of one descriptor (the epoll event bits).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void onReady(std::uint32_t events) = 0;
};

using TimerId = std::uint64_t;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Descriptors (loop thread only, or before run()). `events` are epoll bits; sockets of the HTTP
  // engine register once with EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET and never change them.
  // The handler must outlive its registration. remove() before closing the descriptor.
  void add(int fd, std::uint32_t events, Handler* handler);
  void modify(int fd, std::uint32_t events, Handler* handler);
  void remove(int fd);

  // Timers (loop thread only). `fn` runs once on the loop thread at or after `when`, unless
  // cancelled first. Ids are never reused; cancelling a fired or unknown id is a no-op. A timer
  // that moves often should rather re-check its condition when it fires and schedule itself again.
  TimerId schedule(TimePoint when, std::function<void()> fn);
  void cancel(TimerId id);

  // Any thread: runs `fn` on the loop thread soon, in posting order. The loop is woken (one
  // eventfd write) only when it might be asleep, so a burst of posts costs no system call each.
  void post(std::function<void()> fn);

  // The time at the start of the current turn of the loop (cheap; exact enough for limits).
  TimePoint now() const { return now_; }

  // Runs turns until stop() is called; the calling thread becomes the loop thread.
  void run();
  // Any thread: run() returns after its current turn.
  void stop();
  bool inLoopThread() const { return std::this_thread::get_id() == thread_.load(); }

 private:
  struct TimerEntry {
    TimePoint When;
    TimerId Id = 0;
    bool operator>(const TimerEntry& other) const {
      return When != other.When ? When > other.When : Id > other.Id;
    }
  };

  void turn();
  int waitMillis() const;
  void runTimers();
  void runPosted();

  struct Registration {
    Handler* Target = nullptr;
    std::uint32_t Generation = 0;
  };

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> thread_{};
  // Indexed by descriptor. The generation travels in the epoll event, so an event that was
  // already fetched for a descriptor removed (and perhaps reused) in the same turn is dropped.
  std::vector<Registration> registrations_;
  std::uint32_t generation_ = 0;
  TimePoint now_ = Clock::now();

  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  std::unordered_map<TimerId, std::function<void()>> timer_fns_;
  TimerId next_timer_ = 1;

  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;  // guarded by posted_mutex_
  bool asleep_ = false;  // guarded by posted_mutex_: loop may be in epoll_wait
  std::vector<std::function<void()>> running_;  // loop thread only: the batch being run
};

// An EventLoop on a thread of its own, stopped and joined on destruction.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  EventLoop& loop() { return loop_; }

 private:
  EventLoop loop_;
  std::thread thread_;
};

}  // namespace larkspur::loop
