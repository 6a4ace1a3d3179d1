#include "loop/event_loop.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace larkspur::loop {
namespace {

using std::chrono::milliseconds;

TEST(EventLoop, TimersFireInTimeOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::string order;
  const auto t0 = Clock::now();
  loop.schedule(t0 + milliseconds(30), [&] { order += "c"; });
  loop.schedule(t0 + milliseconds(10), [&] { order += "a"; });
  const TimerId dropped = loop.schedule(t0 + milliseconds(20), [&] { order += "x"; });
  loop.schedule(t0 + milliseconds(20), [&] { order += "b"; });
  loop.schedule(t0 + milliseconds(40), [&] { loop.stop(); });
  loop.cancel(dropped);
  loop.run();
  EXPECT_EQ(order, "abc");
  EXPECT_GE(Clock::now() - t0, milliseconds(40));
}

TEST(EventLoop, WorkPostedFromManyThreadsRunsOnTheLoopThreadInEachPostersOrder) {
  LoopThread thread;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        thread.loop().post([&, t, i] {
          EXPECT_TRUE(thread.loop().inLoopThread());
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  std::promise<void> drained;
  thread.loop().post([&] { drained.set_value(); });
  drained.get_future().wait();
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
  }
}

struct PipeReader : Handler {
  EventLoop* Loop = nullptr;
  int Fd = -1;
  std::string Got;
  void onReady(std::uint32_t /*events*/) override {
    char buf[64];
    const auto n = ::read(Fd, buf, sizeof buf);
    if (n > 0) Got.append(buf, static_cast<std::size_t>(n));
    if (Got == "hi") Loop->stop();
  }
};

TEST(EventLoop, DispatchesReadinessAndNothingAfterRemove) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PipeReader reader;
  reader.Loop = &loop;
  reader.Fd = fds[0];
  loop.add(fds[0], EPOLLIN, &reader);
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  loop.run();
  EXPECT_EQ(reader.Got, "hi");

  loop.remove(fds[0]);
  ASSERT_EQ(::write(fds[1], "more", 4), 4);
  loop.schedule(Clock::now() + milliseconds(20), [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(reader.Got, "hi");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace larkspur::loop
