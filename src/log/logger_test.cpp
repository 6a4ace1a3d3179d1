/*
 * Exercises Logger from outside: entries go to a descriptor that LogCapture supplies, and the
 * tests compare the bytes that come back. makeLogger() fixes the clock, so times are predictable
 * and a whole burst falls into one sampling window. Caller and trace checks depend on __LINE__ and
 * on the tests' own function names, so renaming a test or splitting a logging line can break them.
 * Level parsing and buildLogger() are checked through their exact error texts, failures through a
 * read-only descriptor, a pipe and a child process.
 */
#include "log/logger.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/log_capture.h"

namespace {

using larkspur::log::Format;
using larkspur::log::Level;
using larkspur::log::Logger;
using larkspur::log::Options;
using larkspur::testsupport::LogCapture;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// Nanoseconds since the Unix epoch: 1749556987 s is 2025-06-10T12:03:07Z, the time that the
// console and JSON expectations spell out.
constexpr std::int64_t kT0 = 1749556987000000000;

// The clock returns the same `now` on each call, so time never advances within a test that uses
// this logger.
std::unique_ptr<Logger> makeLogger(Format format, Level threshold, int fd, std::int64_t now = kT0) {
  Options options;
  options.Threshold = threshold;
  options.LineFormat = format;
  options.Fd = fd;
  options.Clock = [now] { return now; };
  return std::make_unique<Logger>(std::move(options));
}

TEST(ParseLevel, ExactThenLowerCasedNamesNothingTrimmed) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case good[] = {
      {"", Level::Info},
      {"info", Level::Info},
      {"INFO", Level::Info},
      {"debug", Level::Debug},
      {"DEBUG", Level::Debug},
      {"warn", Level::Warn},
      {"Warn", Level::Warn},
      {"warning", Level::Warn},
      {"WARNING", Level::Warn},
      {"error", Level::Error},
      {"dpanic", Level::DPanic},
      {"Panic", Level::Panic},
      {"fatal", Level::Fatal},
      {"FaTaL", Level::Fatal},
      {"\xc4\xb0NFO", Level::Info},  // capital I with dot above lowers to "i"
  };
  for (const Case& c : good) {
    const auto level = larkspur::log::parseLevel(c.text);
    ASSERT_TRUE(level) << c.text;
    EXPECT_EQ(*level, c.want) << c.text;
  }
  struct BadCase {
    std::string_view text;
    std::string_view error;
  };
  // The quoted text is escaped for display: a line break becomes \n and the stray byte 0xff
  // becomes \xff, while the dotless i is valid UTF-8 and appears as it is. The leading space and
  // trailing line break must cause a rejection, not be trimmed.
  const BadCase bad[] = {
      {"verbose", R"(unrecognized level: "verbose")"},
      {" info", R"(unrecognized level: " info")"},
      {"info\n", R"(unrecognized level: "info\n")"},
      {"\xc4\xb1nfo", "unrecognized level: \"\xc4\xb1nfo\""},  // dotless i stays itself
      {"inf\xff", R"(unrecognized level: "inf\xff")"},
  };
  for (const BadCase& c : bad) {
    const auto level = larkspur::log::parseLevel(c.text);
    ASSERT_FALSE(level) << c.text;
    EXPECT_EQ(level.error().Text, c.error);
  }
}

// The level text appears twice in the error: once in buildLogger's own prefix and once in the
// parseLevel message that follows it.
TEST(BuildLogger, NamesTheLevelTextInItsError) {
  const auto verbose = larkspur::log::buildLogger("verbose", false);
  ASSERT_FALSE(verbose);
  EXPECT_EQ(verbose.error().Text, R"(invalid log level "verbose": unrecognized level: "verbose")");
  const auto spaced = larkspur::log::buildLogger(" info", true);
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Text, R"(invalid log level " info": unrecognized level: " info")");
  const auto built = larkspur::log::buildLogger("Warning", true);
  ASSERT_TRUE(built);
  EXPECT_FALSE((*built)->enabled(Level::Info));
  EXPECT_TRUE((*built)->enabled(Level::Warn));
}

TEST(Logger, ThresholdFiltersEntries) {
  struct Case {
    Level threshold;
    std::vector<std::string> levels;  // of the lines written, in order
  };
  // The loop below logs at four levels, debug to error. The three thresholds above error therefore
  // expect no lines at all.
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
      {Level::DPanic, {}},
      {Level::Panic, {}},
      {Level::Fatal, {}},
  };
  for (const Case& c : cases) {
    LogCapture out;
    auto log = makeLogger(Format::Console, c.threshold, out.fd());
    log->debug("d");
    log->info("i");
    log->warn("w");
    log->error("e");
    std::vector<std::string> levels;
    for (const std::string& line : out.lines()) {
      // Keeps only the head line of an entry. In a stack trace a function line has no tab and a
      // location line starts with one, so both are skipped.
      if (line.empty() || line[0] == '\t' || line.find('\t') == std::string::npos) continue;
      // In "2025-06-10T12:03:07.000Z\tINFO\t" the time takes 24 characters and the tab one, so the
      // level runs from index 25 to the next tab.
      levels.push_back(line.substr(25, line.find('\t', 25) - 25));
    }
    EXPECT_EQ(levels, c.levels) << static_cast<int>(c.threshold);
  }
}

// The first frame of a trace is the logging statement: this test's body, at the line of the call.
void expectTraceStartsAt(const std::string& trace, int line) {
  EXPECT_THAT(
      trace,
      StartsWith("(anonymous namespace)::Logger_StackTracesByFormatAndLevel_Test::TestBody\n\t"));
  // A frame is two lines, the function and then a tab with its location. The cut is at the first
  // line break after the first tab, which keeps both lines.
  const std::string first_frame = trace.substr(0, trace.find('\n', trace.find('\t')));
  EXPECT_THAT(first_frame, MatchesRegex(".*/log/logger_test\\.cpp:" + std::to_string(line)));
}

// Console times are local, so the zone is set to UTC before anything is logged. The formats differ
// in where traces begin: a console warning carries one, a JSON warning does not, but a JSON error
// does.
TEST(Logger, StackTracesByFormatAndLevel) {
  ::setenv("TZ", "UTC0", 1);  // NOLINT(concurrency-mt-unsafe): single-threaded here
  ::tzset();                  // NOLINT(concurrency-mt-unsafe)
  {
    LogCapture out;
    auto log = makeLogger(Format::Console, Level::Debug, out.fd());
    // clang-format off
    log->info("calm"); const int info_line = __LINE__;
    // __LINE__ must stay on the same line as the call, because its value is compared with the
    // caller and with the first frame.
    log->warn("odd", {larkspur::log::integer("n", 1)}); const int warn_line = __LINE__;
    // clang-format on
    const std::string text = out.text();
    const std::string first =
        "2025-06-10T12:03:07.000Z\tINFO\tlog/logger_test.cpp:" + std::to_string(info_line) +
        "\tcalm\n";
    ASSERT_THAT(text, StartsWith(first));
    const std::string warn_head =
        "2025-06-10T12:03:07.000Z\tWARN\tlog/logger_test.cpp:" + std::to_string(warn_line) +
        "\todd\t{\"n\": 1}\n";
    // The warning follows the info line directly, which also proves that the info entry has no
    // trace.
    ASSERT_EQ(text.substr(first.size(), warn_head.size()), warn_head);
    const std::string trace = text.substr(first.size() + warn_head.size());
    expectTraceStartsAt(trace, warn_line);
    EXPECT_EQ(trace.back(), '\n');
  }
  {
    LogCapture out;
    auto log = makeLogger(Format::Json, Level::Debug, out.fd());
    log->warn("odd");
    // clang-format off
    log->error("bad", {larkspur::log::integer("n", 2)}); const int error_line = __LINE__;
    // clang-format on
    const std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_THAT(lines[0], Not(HasSubstr("stacktrace")));
    // The head ends just inside the opening quote of the stacktrace value. Cutting off the head
    // and the closing quote and brace then leaves the escaped trace alone.
    const std::string head = R"({"level":"error","ts":1749556987,"caller":"log/logger_test.cpp:)" +
                             std::to_string(error_line) + R"(","msg":"bad","n":2,"stacktrace":")";
    ASSERT_THAT(lines[1], StartsWith(head));
    ASSERT_EQ(lines[1].substr(lines[1].size() - 2), "\"}");
    std::string trace = lines[1].substr(head.size(), lines[1].size() - head.size() - 2);
    // Undo the escaping of the line breaks and tabs to read the frames.
    for (std::size_t at = 0; (at = trace.find("\\n")) != std::string::npos;)
      trace.replace(at, 2, "\n");
    for (std::size_t at = 0; (at = trace.find("\\t")) != std::string::npos;)
      trace.replace(at, 2, "\t");
    expectTraceStartsAt(trace, error_line);
  }
}

// All 250 entries share one message and one instant, hence one window. JSON passes entries 1 to
// 100 and then 200; 300 is never reached, which makes 101 lines.
TEST(Logger, JsonSamplesBurstsConsoleWritesAll) {
  for (const Format format : {Format::Json, Format::Console}) {
    LogCapture out;
    auto log = makeLogger(format, Level::Info, out.fd());
    for (int i = 1; i <= 250; ++i) {
      // Fields play no part in the sampling.
      log->info("burst", {larkspur::log::integer("n", i), larkspur::log::text("x", "y")});
    }
    const std::vector<std::string> lines = out.lines();
    if (format == Format::Console) {
      EXPECT_EQ(lines.size(), 250U);
      continue;
    }
    ASSERT_EQ(lines.size(), 101U);
    // Index 99 is the hundredth line. The comma in the pattern ends the number, so 1000 could not
    // match.
    EXPECT_THAT(lines[99], HasSubstr(R"("n":100,)"));
    EXPECT_THAT(lines[100], HasSubstr(R"("n":200,)"));
  }
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  LogCapture out;
  auto log = makeLogger(Format::Console, Level::Info, out.fd());
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; `log` can be a reference
    // because the threads are joined before it is destroyed.
    threads.emplace_back([&log, t] {
      // Long enough that a line takes several copies inside the kernel.
      const std::string payload(8000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        log->info("entry",
                  {larkspur::log::integer("thread", t), larkspur::log::text("p", payload)});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = out.lines();
  // Console output is not sampled and info entries carry no trace, so 4 threads with 200 entries
  // each give exactly 800 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  for (const std::string& line : lines) {
    const std::size_t at = line.find("{\"thread\": ");
    ASSERT_NE(at, std::string::npos);
    // The text {"thread": is 11 characters long with its trailing space, so the digit sits at
    // offset 11. Reading one digit works only while kThreads is at most 10.
    const int t = line[at + 11] - '0';
    ASSERT_EQ(line.substr(at), "{\"thread\": " + std::to_string(t) + ", \"p\": \"" +
                                   std::string(8000, static_cast<char>('a' + t)) + "\"}");
  }
}

TEST(Logger, MultiMegabyteEntryIsWrittenWhole) {
  LogCapture out;
  auto log = makeLogger(Format::Json, Level::Debug, out.fd());
  // 3 << 20 is 3145728 bytes, all of which must come back in one line.
  const std::string body(3 << 20, 'b');
  log->debug("replay event", {larkspur::log::bytes("body", body)});
  log->debug("after");  // the thread's buffer, given back after the big entry, works on
  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[0], StartsWith(R"({"level":"debug","ts":1749556987,"caller":")"));
  EXPECT_THAT(lines[0], testing::EndsWith("\"body\":\"" + body + "\"}"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"after"})"));
}

TEST(Logger, WriteFailureIsReportedAndTheCallReturns) {
  LogCapture errors;
  // Writing to a descriptor opened read-only fails with EBADF. Sink leaves such a descriptor to
  // plain writes; if it reopened /dev/null for writing, the entry would be accepted and no error
  // reported.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  Options options;
  options.Fd = read_only;
  options.ErrorFd = errors.fd();
  Logger log(std::move(options));
  log.info("lost");
  ::close(read_only);
  // This logger keeps the default clock, so the pattern accepts any time and zone. The message
  // names /dev/stderr whichever descriptor was given.
  EXPECT_THAT(errors.text(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}(Z|[-+][0-9]{4}) "
                           "write error: write /dev/stderr: Bad file descriptor\n"));
}

TEST(Logger, FlushReportsWhatTheSystemSays) {
  LogCapture file;
  auto to_file = makeLogger(Format::Console, Level::Info, file.fd());
  EXPECT_TRUE(to_file->flush());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto to_pipe = makeLogger(Format::Console, Level::Info, pipe_fds[1]);
  // A pipe cannot be synced: the system answers EINVAL, and flush() must pass that on as an error.
  const auto flushed = to_pipe->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().Text, "sync /dev/stderr: Invalid argument");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(LoggerDeathTest, FatalWritesTheEntryWithATraceThenExitsWithOne) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing in a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Format format : {Format::Console, Format::Json}) {
    // A regular expression searched for in the child's standard error, so it need not cover the
    // console time. The console trace has real line breaks and tabs, while the JSON one has them
    // as backslash sequences, hence the doubled escaping.
    const std::string want =
        format == Format::Console
            ? "\tFATAL\tlog/logger_test\\.cpp:[0-9]+\t--server is required\n"
              "\\(anonymous namespace\\)::LoggerDeathTest_.*_Test::TestBody\n\t"
            : "\\{\"level\":\"fatal\",\"ts\":1749556987,\"caller\":\"log/"
              "logger_test\\.cpp:[0-9]+\",\"msg\":\"--server is "
              "required\",\"stacktrace\":\"\\(anonymous "
              "namespace\\)::LoggerDeathTest_.*_Test::TestBody\\\\n\\\\t";
    // Descriptor 2 is used because the death test matches what the child writes to standard error.
    EXPECT_EXIT(makeLogger(format, Level::Fatal, 2)->fatal("--server is required"),
                testing::ExitedWithCode(1), want);
  }
}

}  // namespace
