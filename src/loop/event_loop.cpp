#include "loop/event_loop.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace larkspur::loop {
namespace {

constexpr int kMaxEvents = 256;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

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
  ev.data.u64 = pack(wake_fd_, 0);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) die("epoll_ctl");
}

EventLoop::~EventLoop() {
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void EventLoop::add(int fd, std::uint32_t events, Handler* handler) {
  if (static_cast<std::size_t>(fd) >= registrations_.size()) {
    registrations_.resize(static_cast<std::size_t>(fd) + 64);
  }
  Registration& r = registrations_[static_cast<std::size_t>(fd)];
  r.Target = handler;
  r.Generation = ++generation_;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, r.Generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl add");
}

void EventLoop::modify(int fd, std::uint32_t events, Handler* handler) {
  Registration& r = registrations_.at(static_cast<std::size_t>(fd));
  r.Target = handler;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = pack(fd, r.Generation);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) die("epoll_ctl mod");
}

void EventLoop::remove(int fd) {
  if (static_cast<std::size_t>(fd) < registrations_.size()) {
    registrations_[static_cast<std::size_t>(fd)] = {};
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

TimerId EventLoop::schedule(TimePoint when, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  timers_.push({when, id});
  timer_fns_.emplace(id, std::move(fn));
  return id;
}

void EventLoop::cancel(TimerId id) { timer_fns_.erase(id); }

void EventLoop::post(std::function<void()> fn) {
  bool wake = false;
  {
    const std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
    wake = std::exchange(asleep_, false);
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::run() {
  thread_.store(std::this_thread::get_id());
  while (!stopping_.load(std::memory_order_acquire)) turn();
  thread_.store({});
}

void EventLoop::stop() {
  post([this] { stopping_.store(true, std::memory_order_release); });
}

int EventLoop::waitMillis() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.top().When - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so a timer never fires a little early and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

void EventLoop::turn() {
  // Drop cancelled timers at the top so they do not shorten the wait.
  while (!timers_.empty() && !timer_fns_.contains(timers_.top().Id)) timers_.pop();

  int timeout = waitMillis();
  {
    const std::lock_guard lock(posted_mutex_);
    if (!posted_.empty()) {
      timeout = 0;
    } else if (timeout != 0) {
      asleep_ = true;
    }
  }
  std::array<epoll_event, kMaxEvents> events{};
  const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxEvents, timeout);
  if (n < 0 && errno != EINTR) die("epoll_wait");
  {
    const std::lock_guard lock(posted_mutex_);
    asleep_ = false;
  }
  now_ = Clock::now();

  for (int i = 0; i < n; ++i) {
    const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
    const int fd = static_cast<int>(data & 0xffffffffU);
    const auto generation = static_cast<std::uint32_t>(data >> 32);
    if (fd == wake_fd_) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
      continue;
    }
    if (static_cast<std::size_t>(fd) >= registrations_.size()) continue;
    const Registration r = registrations_[static_cast<std::size_t>(fd)];
    if (r.Target == nullptr || r.Generation != generation) continue;
    r.Target->onReady(events[static_cast<std::size_t>(i)].events);
  }
  runTimers();
  runPosted();
}

void EventLoop::runTimers() {
  while (!timers_.empty() && timers_.top().When <= now_) {
    const TimerId id = timers_.top().Id;
    timers_.pop();
    auto it = timer_fns_.find(id);
    if (it == timer_fns_.end()) continue;
    auto fn = std::move(it->second);
    timer_fns_.erase(it);
    fn();
  }
}

void EventLoop::runPosted() {
  {
    const std::lock_guard lock(posted_mutex_);
    running_.swap(posted_);
  }
  for (auto& fn : running_) fn();
  running_.clear();
}

LoopThread::LoopThread() : thread_([this] { loop_.run(); }) {}

LoopThread::~LoopThread() {
  loop_.stop();
  thread_.join();
}

}  // namespace larkspur::loop
