#include "relay/replay_slots.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::relay {
namespace {

TEST(ReplaySlots, AdmitsUpToCapacityAndAgainAfterAGive) {
  ReplaySlots slots(2);
  EXPECT_TRUE(slots.tryTake());
  EXPECT_TRUE(slots.tryTake());
  EXPECT_FALSE(slots.tryTake());
  slots.give();
  EXPECT_TRUE(slots.tryTake());
  EXPECT_FALSE(slots.tryTake());
}

TEST(ReplaySlots, HugeCapacityCostsNothing) {
  ReplaySlots slots(1'000'000'000'000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(slots.tryTake());
  EXPECT_EQ(slots.taken(), 1000);
}

// One taker (the reading task) against many givers (finished replays): the count never exceeds
// the capacity and no give is lost.
TEST(ReplaySlots, ConcurrentGivesNeverLoseOrOverfill) {
  constexpr int kCapacity = 8;
  constexpr int kRounds = 20000;
  ReplaySlots slots(kCapacity);
  std::atomic<int> pending{0};
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> max_seen{0};
  std::vector<std::thread> givers;
  for (int g = 0; g < 4; ++g) {
    givers.emplace_back([&] {
      while (!stop.load() || pending.load() > 0) {
        int n = pending.load();
        if (n > 0 && pending.compare_exchange_weak(n, n - 1)) slots.give();
      }
    });
  }
  int admitted = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (slots.tryTake()) {
      ++admitted;
      std::int64_t t = slots.taken();
      if (t > max_seen.load()) max_seen.store(t);
      pending.fetch_add(1);
    }
  }
  stop.store(true);
  for (auto& t : givers) t.join();
  EXPECT_GT(admitted, 0);
  EXPECT_LE(max_seen.load(), kCapacity);
  EXPECT_EQ(slots.taken(), 0);
}

}  // namespace
}  // namespace larkspur::relay
