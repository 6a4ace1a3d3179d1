/*
 * Checks that slots run out at capacity and come back one at a time.
 */
#include "relay/replay_slots.h"

#include <gtest/gtest.h>

namespace larkspur::relay {
namespace {

TEST(ReplaySlots, AdmitsUpToCapacityAndAgainAfterAGive) {
  ReplaySlots slots(2);
  EXPECT_TRUE(slots.tryTake());
  EXPECT_TRUE(slots.tryTake());
  EXPECT_FALSE(slots.tryTake());
  // The refused take was not counted, so one give() frees exactly one slot.
  slots.give();
  EXPECT_TRUE(slots.tryTake());
  EXPECT_FALSE(slots.tryTake());
}

TEST(ReplaySlots, HugeCapacityCostsNothing) {
  // Capacity is only a number compared against, and needs 64 bits here.
  ReplaySlots slots(1'000'000'000'000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(slots.tryTake());
  EXPECT_EQ(slots.taken(), 1000);
}

}  // namespace
}  // namespace larkspur::relay
