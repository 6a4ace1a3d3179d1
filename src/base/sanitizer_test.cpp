// Proves that a sanitizer job really runs instrumented code. Each CTest preset names the
// sanitizers it expects in LARKSPUR_EXPECT_SANITIZERS ("address,undefined", "thread", or nothing);
// each one named must then catch a fault of its own kind, so a build that no longer passes the
// sanitizer flags, or whose sanitizer carries on after an error, fails here.
#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

const std::set<std::string> kKnownSanitizers = {"address", "undefined", "thread"};

std::set<std::string> expectedSanitizers() {
  std::set<std::string> names;
  // Read on the test's own thread before any other starts.
  const char* value = std::getenv("LARKSPUR_EXPECT_SANITIZERS");  // NOLINT(concurrency-mt-unsafe)
  std::istringstream list(value != nullptr ? value : "");
  for (std::string name; std::getline(list, name, ',');) {
    if (!name.empty()) names.insert(name);
  }
  return names;
}

bool expected(const std::string& name) { return expectedSanitizers().contains(name); }

// Each fault hides behind volatile so that the compiler can neither fold it nor warn about it.
void readPastHeapBlock() {
  volatile std::size_t size = 8;
  char* block = new char[size];
  volatile char past = block[size];
  (void)past;
  delete[] block;
}

void overflowSignedInt() {
  volatile int big = INT_MAX;
  volatile int sum = big + 1;
  (void)sum;
}

void raceTwoThreads() {
  int shared = 0;
  std::thread first([&shared] { ++shared; });
  std::thread second([&shared] { ++shared; });
  first.join();
  second.join();
}

}  // namespace

TEST(SanitizerBuild, IsInstrumentedAsConfigured) {
#if defined(LARKSPUR_ASAN) && !defined(__SANITIZE_ADDRESS__)
  FAIL() << "configured for AddressSanitizer but not compiled with it";
#endif
#if defined(LARKSPUR_TSAN) && !defined(__SANITIZE_THREAD__)
  FAIL() << "configured for ThreadSanitizer but not compiled with it";
#endif
  SUCCEED();
}

TEST(SanitizerBuild, ExpectsOnlyKnownSanitizers) {
  for (const auto& name : expectedSanitizers()) {
    EXPECT_TRUE(kKnownSanitizers.contains(name))
        << "LARKSPUR_EXPECT_SANITIZERS names \"" << name
        << "\", which this test cannot prove; known: address, undefined, thread";
  }
}

TEST(SanitizerBuildDeathTest, AddressSanitizerStopsAHeapOverflow) {
  if (!expected("address")) GTEST_SKIP() << "AddressSanitizer not expected";
#ifndef __SANITIZE_ADDRESS__
  ADD_FAILURE() << "AddressSanitizer expected, but this build is not compiled with it";
#endif
  EXPECT_DEATH(readPastHeapBlock(), "AddressSanitizer: heap-buffer-overflow");
}

TEST(SanitizerBuildDeathTest, UndefinedBehaviorSanitizerStopsASignedOverflow) {
  if (!expected("undefined")) GTEST_SKIP() << "UndefinedBehaviorSanitizer not expected";
  // Dies only when the build stops at the first error (-fno-sanitize-recover): otherwise the
  // report is printed and the other tests would pass in spite of it.
  EXPECT_DEATH(overflowSignedInt(), "runtime error: signed integer overflow");
}

TEST(SanitizerBuildDeathTest, ThreadSanitizerStopsADataRace) {
  if (!expected("thread")) GTEST_SKIP() << "ThreadSanitizer not expected";
#ifndef __SANITIZE_THREAD__
  ADD_FAILURE() << "ThreadSanitizer expected, but this build is not compiled with it";
#endif
  // ThreadSanitizer reports a race and carries on unless told to halt, and it reads its options
  // when the process starts: so the death test runs in a freshly started child that inherits
  // halt_on_error. The environment changes on the test's own thread, while no other runs.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  const char* options = std::getenv("TSAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  setenv("TSAN_OPTIONS", (saved + ":halt_on_error=1").c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(raceTwoThreads(), "ThreadSanitizer: data race");
  if (options != nullptr) {
    setenv("TSAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("TSAN_OPTIONS");
  }
  // NOLINTEND(concurrency-mt-unsafe)
}
