#include "log/stack.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The functions whose frames the tests check, by kind: a free function, a method, a function
// inlined into another, one in an anonymous namespace, lambdas (called directly, and through
// std::function, whose frames a trace leaves out), and main at the bottom. Each notes the line
// of its call in `lines` on the line before it.
namespace larkspur::stack_test {

struct Lines {
  // Written by each trace's thread (the same value every time).
  std::atomic<int> Free{0}, Method{0}, Inlined{0}, Anonymous{0}, FunctionLambda{0}, ViaFunction{0},
      DirectLambda{0}, CallsLambda{0}, Main{0};
};
Lines lines;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

[[gnu::noinline]] void freeFunction(std::string& out) {
  lines.Free = __LINE__ + 1;
  larkspur::log::appendStackTrace(out);
  asm volatile("");  // keeps each call from becoming a tail call, which would leave no frame
}

struct Tracer {
  // A member function on purpose: the frame names its class.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  [[gnu::noinline]] void method(std::string& out) const {
    lines.Method = __LINE__ + 1;
    freeFunction(out);
    asm volatile("");
  }
  int Unused = 0;
};

// Inlined in every build, the unoptimised ones too; it stays a frame of its own.
[[gnu::always_inline]] inline void inlined(std::string& out) {
  lines.Inlined = __LINE__ + 1;
  Tracer{}.method(out);
}

namespace {
[[gnu::noinline]] void inAnonymousNamespace(std::string& out) {
  lines.Anonymous = __LINE__ + 1;
  inlined(out);
  asm volatile("");
}
}  // namespace

[[gnu::noinline]] void viaFunction(std::string& out) {
  // In an optimised build the lambda is inlined into std::function's handler.
  const std::function<void()> call = [&out] {
    lines.FunctionLambda = __LINE__ + 1;
    inAnonymousNamespace(out);
    asm volatile("");
  };
  lines.ViaFunction = __LINE__ + 1;
  call();
  asm volatile("");
}

[[gnu::noinline]] void callsLambda(std::string& out) {
  const auto lambda = [&out]() __attribute__((noinline)) {
    lines.DirectLambda = __LINE__ + 1;
    viaFunction(out);
    asm volatile("");
  };
  lines.CallsLambda = __LINE__ + 1;
  lambda();
  asm volatile("");
}

// The frames of each kind, innermost first, as the trace should give them.
std::vector<std::string> expectedFrames() {
  const std::string file = __FILE__;
  const auto frame = [&](const std::string& name, int line) {
    return name + "\n\t" + file + ":" + std::to_string(line);
  };
  return {
      frame("larkspur::stack_test::freeFunction", lines.Free),
      frame("larkspur::stack_test::Tracer::method", lines.Method),
      frame("larkspur::stack_test::inlined", lines.Inlined),
      frame("larkspur::stack_test::(anonymous namespace)::inAnonymousNamespace", lines.Anonymous),
      frame("larkspur::stack_test::viaFunction::{lambda}", lines.FunctionLambda),
      frame("larkspur::stack_test::viaFunction", lines.ViaFunction),
      frame("larkspur::stack_test::callsLambda::{lambda}", lines.DirectLambda),
      frame("larkspur::stack_test::callsLambda", lines.CallsLambda)};
}

}  // namespace larkspur::stack_test

namespace {

using larkspur::stack_test::expectedFrames;
using larkspur::stack_test::lines;
using testing::ElementsAreArray;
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

// Every frame names a function and gives an absolute source path with a line number, or "?:0"
// where only the symbol table names it (the test runner's library has no debug information).
void expectWellFormed(const std::string& trace) {
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(trace.back(), '\n');
  for (const std::string& frame : framesOf(trace)) {
    EXPECT_THAT(frame, MatchesRegex("[^\n\t]+\n\t(/[^\n\t]+:[0-9]+|\\?:0)")) << trace;
  }
}

// A frame's name: a qualified name without parameters or template arguments.
void expectShortNames(const std::string& trace) {
  for (const std::string& frame : framesOf(trace)) {
    const std::string name = frame.substr(0, frame.find('\n'));
    EXPECT_THAT(name, testing::Not(testing::ContainsRegex("[<>]|\\)$|std::"))) << trace;
  }
}

TEST(StackTrace, NamesEachKindOfFrameWithItsFileAndLine) {
  std::string out = "head\n";
  const int call_line = __LINE__ + 1;
  larkspur::stack_test::callsLambda(out);
  ASSERT_THAT(out, StartsWith("head\n"));
  const std::string trace = out.substr(5);
  expectWellFormed(trace);
  expectShortNames(trace);
  const std::vector<std::string> frames = framesOf(trace);
  const std::vector<std::string> expected = expectedFrames();
  ASSERT_GT(frames.size(), expected.size()) << trace;
  EXPECT_THAT(
      std::vector(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(expected.size())),
      ElementsAreArray(expected));
  EXPECT_EQ(frames[expected.size()],
            "(anonymous namespace)::StackTrace_NamesEachKindOfFrameWithItsFileAndLine_Test::"
            "TestBody\n\t" __FILE__ ":" +
                std::to_string(call_line));
  // The test runner's frames are named by their symbols; main below them is this file's.
  EXPECT_EQ(frames.back(), "main\n\t" __FILE__ ":" + std::to_string(lines.Main));
}

std::string traced_in_callback;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

int compareAndTrace(const void* a, const void* b) {
  if (traced_in_callback.empty()) larkspur::stack_test::freeFunction(traced_in_callback);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// qsort lies in the C library: its frames between the callback and this test are left out, even
// where the library's debug information is installed.
TEST(StackTrace, LeavesOutFramesOfSharedLibraries) {
  std::vector<int> numbers{3, 1, 2};
  std::qsort(numbers.data(), numbers.size(), sizeof(int), compareAndTrace);
  expectWellFormed(traced_in_callback);
  const std::vector<std::string> frames = framesOf(traced_in_callback);
  ASSERT_GE(frames.size(), 3U);
  EXPECT_THAT(frames[0], StartsWith("larkspur::stack_test::freeFunction\n\t"));
  EXPECT_THAT(frames[1], StartsWith("(anonymous namespace)::compareAndTrace\n\t"));
  EXPECT_THAT(frames[2], StartsWith("(anonymous namespace)::StackTrace_LeavesOutFramesOfShared"
                                    "Libraries_Test::TestBody\n\t"));
}

// Later traces from the same place give the same text.
TEST(StackTrace, SamePlaceSameTrace) {
  std::vector<std::string> traces(3);
  for (std::string& trace : traces) larkspur::stack_test::callsLambda(trace);
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_EQ(traces[1], traces[2]);
}

// The debug information is read at the first trace of the process: here two threads make it at
// once, in a process of their own (a death test re-runs this program for this test alone), and
// each gets its whole trace.
void twoFirstTracesAtOnce() {
  std::vector<std::string> traces(2);
  std::latch start(2);
  std::vector<std::thread> threads;
  threads.reserve(traces.size());
  for (std::string& trace : traces) {
    threads.emplace_back([&trace, &start] {
      start.arrive_and_wait();
      larkspur::stack_test::callsLambda(trace);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> expected = expectedFrames();
  for (const std::string& trace : traces) {
    const std::vector<std::string> frames = framesOf(trace);
    if (frames.size() < expected.size() ||
        !std::equal(expected.begin(), expected.end(), frames.begin())) {
      std::cerr << "incomplete trace:\n" << trace << "\n";
      std::exit(1);  // NOLINT(concurrency-mt-unsafe): the threads have ended
    }
  }
  std::cerr << "both traces whole";
  std::exit(0);  // NOLINT(concurrency-mt-unsafe)
}

TEST(StackTraceDeathTest, TwoThreadsMakingTheFirstTraceAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(twoFirstTracesAtOnce(), testing::ExitedWithCode(0), "both traces whole");
}

}  // namespace

// This test's own main, with debug information (the test runner's library has none), so that the
// bottom frame of a trace is a known one.
int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  lines.Main = __LINE__ + 1;
  return RUN_ALL_TESTS();
}
