/*
 * Drives epoll readiness, timers and queued callbacks on one thread: run() repeats turn(), which
 * waits, serves ready descriptors, then runs timers, posted, next-turn and deferred work.
 * Descriptors are looked up in a table by number; timers sit in a binary heap whose entries and
 * slots refer to each other by index. Other threads hand in work through post(), under a mutex,
 * with an eventfd to end the wait. Callbacks may call back into the loop, so a batch is swapped
 * out of its queue before it runs.
 */
#include "loop/event_loop.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/errno_text.h"

namespace larkspur::loop {
namespace {

constexpr int kMaxEvents = 256;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Registering a descriptor can fail under pressure (ENOSPC at the limit on watched descriptors,
// ENOMEM): that fails whatever the descriptor was for, not the process.
Error ctlFailed(int err) { return Error{"epoll_ctl: " + errnoText(err)}; }

// Generation in the high half, descriptor in the low: descriptor 7 with generation 3 gives
// 0x0000000300000007. turn() splits it again to tell a current registration from an earlier one of
// the same number.
std::uint64_t pack(int fd, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) die("epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) die("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // add() increments before use, so its first generation is 1; turn() recognises this descriptor
  // by number, without a table entry.
  ev.data.u64 = pack(wake_fd_, 0);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) die("epoll_ctl");
}

EventLoop::~EventLoop() {
  // Objects handed to deleteSoon() are destroyed (their destructors may still use the loop, and
  // may hand over more); deferred callbacks are dropped unrun.
  std::vector<Deferred> batch;
  while (!deferred_.empty()) {
    // Destructors may push onto deferred_, so the batch is iterated apart from it, and the outer
    // loop repeats until nothing new arrives.
    batch.swap(deferred_);
    for (Deferred& d : batch) {
      if (d.Destroy != nullptr) d.Destroy(d.Doomed);
    }
    batch.clear();
  }
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

Result<void> EventLoop::add(int fd, std::uint32_t events, Watcher* watcher) {
  const std::uint32_t generation = ++generation_;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return ctlFailed(errno);
  // Grows with room to spare: descriptor 100 in an empty table makes 164 entries. The table is
  // touched only after epoll accepted the descriptor, so a failure leaves it unchanged.
  if (static_cast<std::size_t>(fd) >= registrations_.size()) {
    registrations_.resize(static_cast<std::size_t>(fd) + 64);
  }
  registrations_[static_cast<std::size_t>(fd)] = {watcher, generation};
  return ok();
}

Result<void> EventLoop::modify(int fd, std::uint32_t events, Watcher* watcher) {
  // at() throws for a descriptor beyond the table. The generation is kept, so an event already
  // fetched in this turn still matches and goes to the new watcher.
  Registration& r = registrations_.at(static_cast<std::size_t>(fd));
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, r.Generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) return ctlFailed(errno);
  r.Target = watcher;
  return ok();
}

void EventLoop::remove(int fd) {
  if (static_cast<std::size_t>(fd) < registrations_.size()) {
    registrations_[static_cast<std::size_t>(fd)] = {};
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

TimerId EventLoop::schedule(TimePoint when, std::function<void()> fn) {
  std::uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    // Starting at 1 keeps ids from being 0: slot 0 with generation 1 gives 0x100000000.
    slots_.emplace_back().Generation = 1;
  }
  TimerSlot& s = slots_[slot];
  s.Fn = std::move(fn);
  s.Pending = true;
  heap_.push_back({when, next_seq_++, slot});
  s.HeapIndex = static_cast<std::uint32_t>(heap_.size() - 1);
  siftUp(heap_.size() - 1);
  return (TimerId{s.Generation} << 32) | slot;
}

void EventLoop::cancel(TimerId id) {
  TimerSlot* s = find(id);
  if (s == nullptr) return;
  eraseAt(s->HeapIndex);
  s->Fn = nullptr;
  freeSlot(static_cast<std::uint32_t>(id & 0xffffffffU));
}

EventLoop::TimerSlot* EventLoop::find(TimerId id) {
  const auto slot = static_cast<std::size_t>(id & 0xffffffffU);
  const auto generation = static_cast<std::uint32_t>(id >> 32);
  if (slot >= slots_.size()) return nullptr;
  TimerSlot& s = slots_[slot];
  // Firing or cancelling raises the generation, so an old id fails here even when its slot holds a
  // newer timer.
  return s.Pending && s.Generation == generation ? &s : nullptr;
}

// A slot whose generation has run through all its values is never used again, so that no id
// comes back.
void EventLoop::freeSlot(std::uint32_t slot) {
  TimerSlot& s = slots_[slot];
  s.Pending = false;
  if (++s.Generation != 0) free_slots_.push_back(slot);
}

// Writes the entry and its slot's HeapIndex together; cancel() erases by that index, so moving an
// entry without updating it would remove the wrong timer.
void EventLoop::place(std::size_t index, const HeapEntry& entry) {
  heap_[index] = entry;
  slots_[entry.Slot].HeapIndex = static_cast<std::uint32_t>(index);
}

void EventLoop::siftUp(std::size_t index) {
  const HeapEntry entry = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!earlier(entry, heap_[parent])) break;
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, entry);
}

void EventLoop::siftDown(std::size_t index) {
  const HeapEntry entry = heap_[index];
  const std::size_t size = heap_.size();
  while (true) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], entry)) break;
    place(index, heap_[child]);
    index = child;
  }
  place(index, entry);
}

// Moves the last entry into the hole and lets it settle up or down.
void EventLoop::eraseAt(std::size_t index) {
  const std::size_t last = heap_.size() - 1;
  if (index != last) {
    place(index, heap_[last]);
    heap_.pop_back();
    // The last entry may come from another branch and be earlier than its new parent. With times
    // 1, 10, 2, 11, 12, 3, 4, erasing the 11 at index 3 puts 4 under 10, so it must rise.
    if (index > 0 && earlier(heap_[index], heap_[(index - 1) / 2])) {
      siftUp(index);
    } else {
      siftDown(index);
    }
  } else {
    heap_.pop_back();
  }
}

void EventLoop::defer(std::function<void()> fn) {
  deferred_.push_back({std::move(fn), nullptr, nullptr, {}});
}

void EventLoop::defer(const Liveness& owner, std::function<void()> fn) {
  deferred_.push_back({std::move(fn), nullptr, nullptr, owner.token()});
}

void EventLoop::nextTurn(std::function<void()> fn) { next_turn_.push_back(std::move(fn)); }

void EventLoop::deferDelete(void* object, void (*destroy)(void*)) {
  deferred_.push_back({nullptr, object, destroy, {}});
}

void EventLoop::post(std::function<void()> fn) {
  bool wake = false;
  {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
    // Clearing the flag under the lock lets only the first post of a burst write to the eventfd.
    wake = std::exchange(asleep_, false);
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::run() {
  // A stop takes effect in a turn, so one asked for before this call still ends this run.
  stopping_.store(false, std::memory_order_release);
  thread_.store(std::this_thread::get_id());
  while (!stopping_.load(std::memory_order_acquire)) turn();
  thread_.store({});
}

void EventLoop::stop() {
  // Going through post() also wakes a sleeping loop; the rest of that turn still runs before run()
  // sees the flag.
  post([this] { stopping_.store(true, std::memory_order_release); });
}

int EventLoop::waitMillis() const {
  if (heap_.empty()) return -1;
  const auto left = heap_.front().When - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a timer never fires a little early and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // 1.2 ms left becomes 2. The cap keeps the value within int; a longer wait just ends in a turn
  // with no timer due, and the next turn waits again.
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

void EventLoop::turn() {
  // What was handed to nextTurn() so far is due in this turn; what comes during it, in the next.
  running_next_.swap(next_turn_);
  int timeout = deferred_.empty() && running_next_.empty() ? waitMillis() : 0;
  {
    const std::lock_guard lock(posted_mutex_);
    if (!posted_.empty()) {
      timeout = 0;
    } else if (timeout != 0) {
      // Set under the same lock as the check for posted work, so a post is either seen here or
      // sees the flag and writes. A write that lands before epoll_wait makes that call return at
      // once.
      asleep_ = true;
    }
  }
  std::array<epoll_event, kMaxEvents> events{};
  const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxEvents, timeout);
  if (n < 0 && errno != EINTR) {
    // The observer may change errno, which die() prints.
    const int cause = errno;
    if (observer_ != nullptr) observer_->aborting();
    errno = cause;
    die("epoll_wait");
  }
  {
    const std::lock_guard lock(posted_mutex_);
    asleep_ = false;
  }
  // Read after the wait, so timers that came due during it run in this turn. An interrupted wait
  // (n is -1) gets here too and serves no descriptors.
  now_ = Clock::now();
  ++turn_number_;

  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
    const int fd = static_cast<int>(data & 0xffffffffU);
    const auto generation = static_cast<std::uint32_t>(data >> 32);
    if (fd == wake_fd_) {
      // Reading resets the eventfd counter; otherwise its level-triggered EPOLLIN would end every
      // later wait at once.
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;
    }
    if (static_cast<std::size_t>(fd) >= registrations_.size()) continue;
    // A copy, because onReady() may call add() and reallocate the table.
    const Registration r = registrations_[static_cast<std::size_t>(fd)];
    if (r.Target == nullptr || r.Generation != generation) continue;
    r.Target->onReady(events[static_cast<std::size_t>(i)].events);
  }
  runTimers();
  runPosted();
  runNextTurn();
  runDeferred();
  if (observer_ != nullptr) observer_->turnEnded();
}

void EventLoop::runTimers() {
  const std::uint64_t scheduled_before = next_seq_;
  while (!heap_.empty()) {
    const HeapEntry top = heap_.front();
    if (top.When > now_ || top.Seq >= scheduled_before) break;
    eraseAt(0);
    TimerSlot& s = slots_[top.Slot];
    // Moved to a local because the callback may schedule timers, which can reuse this slot or
    // reallocate slots_.
    std::function<void()> fn = std::move(s.Fn);
    s.Fn = nullptr;
    freeSlot(top.Slot);  // before the call: cancelling itself from inside is a no-op
    fn();
  }
}

void EventLoop::runPosted() {
  {
    const std::lock_guard lock(posted_mutex_);
    // Only the swap holds the lock, so callbacks can call post() without deadlock.
    running_.swap(posted_);
  }
  for (auto& fn : running_) fn();
  running_.clear();
}

void EventLoop::runNextTurn() {
  for (auto& fn : running_next_) fn();
  running_next_.clear();
}

void EventLoop::runDeferred() {
  running_deferred_.swap(deferred_);
  for (Deferred& d : running_deferred_) {
    if (d.Destroy != nullptr) {
      d.Destroy(d.Doomed);
    } else if (!d.Owner.dead()) {
      d.Fn();
    }
  }
  running_deferred_.clear();
}

}  // namespace larkspur::loop
