#include "relay/backoff.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Backoff, DoublesFromOneSecondUpToAMinute) {
  Backoff backoff;
  std::vector<std::int64_t> waits;
  waits.reserve(9);
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.next(std::nullopt).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(Backoff, ShortSessionsKeepGrowingTheWait) {
  Backoff backoff;
  // One second short of kHealthy, so the wait still doubles.
  EXPECT_EQ(backoff.next(seconds(59)), seconds(1));
  EXPECT_EQ(backoff.next(seconds(10)), seconds(2));
  EXPECT_EQ(backoff.next(std::nullopt), seconds(4));
}

TEST(Backoff, AMinuteOpenRestartsTheSequence) {
  Backoff backoff;
  // Eight failures bring the wait to the cap, so the 1 s below can only come from a reset.
  for (int i = 0; i < 8; ++i) (void)backoff.next(std::nullopt);
  EXPECT_EQ(backoff.next(minutes(60)), seconds(1));
  EXPECT_EQ(backoff.next(std::nullopt), seconds(2));
  // Exactly 60 s already counts as healthy; without the reset this would be 4 s.
  EXPECT_EQ(backoff.next(seconds(60)), seconds(1));
  EXPECT_EQ(backoff.next(std::nullopt), seconds(2));
}

}  // namespace
}  // namespace larkspur::relay
