#include "log/stack.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

namespace {

using testing::MatchesRegex;
using testing::StartsWith;

std::vector<std::string> framesOf(const std::string& trace) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at < trace.size();) {
    // A frame is two lines: the function, then a tab and the source position.
    std::size_t end = trace.find('\n', trace.find('\n', at) + 1);
    if (end == std::string::npos) end = trace.size();
    frames.push_back(trace.substr(at, end - at));
    at = end + 1;
  }
  return frames;
}

// Every frame names a function and gives an absolute source path with a line number.
void expectWellFormed(const std::string& trace) {
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back(), '\n');
  for (const std::string& frame : framesOf(trace)) {
    EXPECT_THAT(frame, MatchesRegex("[^\n\t]+\n\t/[^\n\t]+:[0-9]+")) << trace;
  }
}

[[gnu::noinline]] void traceInto(std::string& out) {
  larkspur::log::appendStackTrace(out);
  asm volatile("");  // keeps the call from becoming a tail call
}

std::string traced_in_callback;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

int compareAndTrace(const void* a, const void* b) {
  if (traced_in_callback.empty()) traceInto(traced_in_callback);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(StackTrace, NamesTheCallersFramesAfterWhatIsThere) {
  std::string out = "head\n";
  traceInto(out);
  ASSERT_THAT(out, StartsWith("head\n"));
  const std::string trace = out.substr(5);
  expectWellFormed(trace);
  const std::vector<std::string> frames = framesOf(trace);
  ASSERT_GE(frames.size(), 2U);
  EXPECT_THAT(frames[0], MatchesRegex(R"(\(anonymous namespace\)::traceInto\(.*\)
	/.*/log/stack_test\.cpp:[0-9]+)"));
  EXPECT_THAT(frames[1], StartsWith("(anonymous namespace)::StackTrace_NamesTheCallersFramesAfter"
                                    "WhatIsThere_Test::TestBody()\n\t"));
}

// qsort lies in the C library: its frames between the callback and this test are left out, even
// where the library's debug information is installed.
TEST(StackTrace, LeavesOutFramesOfSharedLibraries) {
  std::vector<int> numbers{3, 1, 2};
  std::qsort(numbers.data(), numbers.size(), sizeof(int), compareAndTrace);
  expectWellFormed(traced_in_callback);
  const std::vector<std::string> frames = framesOf(traced_in_callback);
  ASSERT_GE(frames.size(), 3U);
  EXPECT_THAT(frames[0], StartsWith("(anonymous namespace)::traceInto("));
  EXPECT_THAT(frames[1], StartsWith("(anonymous namespace)::compareAndTrace("));
  EXPECT_THAT(frames[2], StartsWith("(anonymous namespace)::StackTrace_LeavesOutFramesOfShared"
                                    "Libraries_Test::TestBody()\n\t"));
}

// The symbolizer's narrowed view of the loaded objects is its own: anyone else listing them,
// before or after a trace, still sees the shared libraries.
TEST(StackTrace, OtherCallersStillSeeTheSharedLibraries) {
  const auto named_objects = [] {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
          if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') ++*static_cast<int*>(data);
          return 0;
        },
        &count);
    return count;
  };
  const int before = named_objects();
  EXPECT_GT(before, 0);
  std::string trace;
  traceInto(trace);
  EXPECT_EQ(named_objects(), before);
}

// The debug information is read at the first trace of the process, here by several threads at
// once; each gets its own whole trace.
TEST(StackTrace, FirstUseFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::string> traces(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::string& trace : traces) threads.emplace_back([&trace] { traceInto(trace); });
  for (std::thread& t : threads) t.join();
  for (const std::string& trace : traces) {
    expectWellFormed(trace);
    EXPECT_THAT(trace, StartsWith("(anonymous namespace)::traceInto("));
  }
}

}  // namespace
