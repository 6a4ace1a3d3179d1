/*
 * Checks both sides of a Result: a value read back by dereference, and an error that gains its
 * context through wrap().
 */
#include "base/result.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur {
namespace {

// Both returns rely on Result's implicit constructors.
Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd number");
  return n / 2;
}

TEST(Result, CarriesValueOrWrappedError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(wrap("dial", bad.error()).Text, "dial: odd number");
}

}  // namespace
}  // namespace larkspur
