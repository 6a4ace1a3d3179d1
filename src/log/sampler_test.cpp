#include "log/sampler.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::log {
namespace {

constexpr std::int64_t kT0 = 1749556987000000000;
constexpr std::int64_t kSec = 1'000'000'000;

// The numbers (1-based) of the admitted entries among `count` made at `now`.
std::vector<int> admitted(Sampler& sampler, Level level, std::string_view message, int count,
                          std::int64_t now) {
  std::vector<int> out;
  for (int i = 1; i <= count; ++i) {
    if (sampler.admit(level, message, now)) out.push_back(i);
  }
  return out;
}

std::vector<int> firstHundredAnd(std::initializer_list<int> more) {
  std::vector<int> out;
  for (int i = 1; i <= 100; ++i) out.push_back(i);
  out.insert(out.end(), more);
  return out;
}

TEST(Fnv1a32, KnownVectors) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5U);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cU);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968U);
}

TEST(Sampler, FirstHundredThenEveryHundredthPerWindow) {
  auto sampler = std::make_unique<Sampler>();
  EXPECT_EQ(admitted(*sampler, Level::Info, "replay", 250, kT0), firstHundredAnd({200}));
  // Still inside the window: the count goes on from 250.
  EXPECT_EQ(admitted(*sampler, Level::Info, "replay", 60, kT0 + kSec - 1),
            std::vector<int>({50}));  // entry 300
  // The window ends exactly one second after the entry that opened it.
  EXPECT_EQ(admitted(*sampler, Level::Info, "replay", 150, kT0 + kSec), firstHundredAnd({}));
}

TEST(Sampler, CountsPerLevelAndMessageBucket) {
  auto sampler = std::make_unique<Sampler>();
  ASSERT_EQ(admitted(*sampler, Level::Warn, "m", 150, kT0).size(), 100U);
  // Another level, or another bucket, has its own counter.
  EXPECT_TRUE(sampler->admit(Level::Error, "m", kT0));
  EXPECT_TRUE(sampler->admit(Level::Warn, "n", kT0));
  // A message whose hash shares the low 12 bits shares the counter (entry 151).
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    const std::string candidate = "m" + std::to_string(i);
    if ((fnv1a32(candidate) & 4095) == (fnv1a32("m") & 4095)) twin = candidate;
  }
  EXPECT_FALSE(sampler->admit(Level::Warn, twin, kT0));
}

TEST(Sampler, ConcurrentCountsInOneWindowAreExact) {
  auto sampler = std::make_unique<Sampler>();
  ASSERT_TRUE(sampler->admit(Level::Info, "burst", kT0));  // opens the window
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        if (sampler->admit(Level::Info, "burst", kT0 + 1)) passed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Entries 2..1001: 2..100, then 200, 300, ..., 1000.
  EXPECT_EQ(passed.load(), 99 + 9);
}

}  // namespace
}  // namespace larkspur::log
