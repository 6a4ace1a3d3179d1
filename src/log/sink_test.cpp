// The logger's way to standard error when a loop drives it: one write per turn, entries whole and
// in order, a reader that stops reading holding up only the log, and the limit past which the
// writer waits after all.
#include "log/sink.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/logger.h"
#include "loop/event_loop.h"

namespace {

using larkspur::log::Format;
using larkspur::log::Logger;
using larkspur::log::Options;
using larkspur::loop::EventLoop;
using std::chrono::milliseconds;

constexpr std::int64_t kT0 = 1749556987000000000;

// What the logger writes to (`Write`) and the test reads back (`Read`): a regular file, a pipe
// or a stream socket. Fill() leaves no room for even one byte and returns what it wrote.
struct Stream {
  enum class Kind : std::uint8_t { File, Pipe, Socket, Packets };
  Kind What;
  int Write = -1;
  int Read = -1;

  explicit Stream(Kind what) : What(what) {
    int fds[2] = {-1, -1};
    switch (what) {
      case Kind::File:
        Write = Read = ::memfd_create("log", MFD_CLOEXEC);
        return;
      case Kind::Pipe:
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        break;
      case Kind::Socket:
      case Kind::Packets:
        EXPECT_EQ(::socketpair(AF_UNIX,
                               (what == Kind::Socket ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC,
                               0, fds),
                  0);
        break;
    }
    Read = fds[0];
    Write = fds[1];
  }
  ~Stream() {
    ::close(Write);
    if (Read != Write) ::close(Read);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::string fill() const {
    if (What == Kind::Pipe) {
      EXPECT_GT(::fcntl(Write, F_SETPIPE_SZ, 4096), 0);  // full sooner
    }
    // Another description of the pipe, or MSG_DONTWAIT, leaves the flags of `Write` alone.
    const int spare =
        What == Kind::Pipe
            ? ::open(("/proc/self/fd/" + std::to_string(Write)).c_str(), O_WRONLY | O_NONBLOCK)
            : -1;
    std::string written;
    const std::string chunk(512, '#');
    for (;;) {
      const ssize_t n = spare >= 0 ? ::write(spare, chunk.data(), chunk.size())
                                   : ::send(Write, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      written.append(chunk, 0, static_cast<std::size_t>(n));
    }
    if (spare >= 0) ::close(spare);
    return written;
  }

  // Everything readable now, without waiting.
  std::string readNow() const {
    if (What == Kind::File) {
      std::string out(1 << 20, '\0');
      const ssize_t n = ::pread(Read, out.data(), out.size(), 0);
      out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      return out;
    }
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd ready{Read, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return out;
      const ssize_t n = ::read(Read, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool blocking() const { return (::fcntl(Write, F_GETFL) & O_NONBLOCK) == 0; }
};

// Reads everything from `fd` on a thread of its own, from when `start` is set (or after `limit`),
// until stop() and nothing more is readable.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& start, milliseconds limit = milliseconds(5000))
      : thread_([this, fd, &start, limit] { run(fd, start, limit); }) {}
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The bytes read, once nothing more comes.
  std::string stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  bool startedByLimit() const { return by_limit_; }
  std::size_t bytesRead() const { return bytes_; }

 private:
  void run(int fd, const std::atomic<bool>& start, milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!start && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    by_limit_ = !start;
    char buf[65536];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      const int got = ::poll(&ready, 1, 50);
      if (got <= 0) {
        if (stopping_) return;
        continue;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<std::size_t>(n));
      bytes_ += static_cast<std::size_t>(n);
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<bool> by_limit_{false};
  std::atomic<std::size_t> bytes_{0};
  std::string text_;
  std::thread thread_;
};

std::unique_ptr<Logger> makeLogger(int fd, std::size_t limit = larkspur::log::Sink::kDefaultLimit) {
  Options options;
  options.LineFormat = Format::Console;
  options.Fd = fd;
  options.ErrorFd = fd;
  options.WaitingLimit = limit;
  options.Clock = [] { return kT0; };
  return std::make_unique<Logger>(std::move(options));
}

// Entry n: "entry" with n, every fifth a warning, which carries a stack trace.
void logEntry(Logger& log, int n) {
  if (n % 5 == 4) {
    log.warn("entry", {larkspur::log::integer("n", n)});
  } else {
    log.info("entry", {larkspur::log::integer("n", n)});
  }
}

// The numbers of the entries in `text`, in their order, after checking that the text is made of
// whole entries only: each a line of its own, each warning followed by its trace and nothing
// else in between.
std::vector<int> entryNumbers(const std::string& text) {
  static const std::regex kInfo(
      "2025-06-10T[0-9:.]+(Z|[-+][0-9]{4})\tINFO\tlog/sink_test\\.cpp:[0-9]+\tentry\t"
      "\\{\"n\": ([0-9]+)\\}");
  static const std::regex kWarn(
      "2025-06-10T[0-9:.]+(Z|[-+][0-9]{4})\tWARN\tlog/sink_test\\.cpp:[0-9]+\tentry\t"
      "\\{\"n\": ([0-9]+)\\}");
  static const std::regex kFrame("[^\t]+");
  static const std::regex kWhere("\t[^\t]+:[0-9]+");
  std::vector<int> numbers;
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end = 0; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  EXPECT_EQ(from, text.size()) << "a cut entry at the end";
  bool in_trace = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, kInfo)) {
      numbers.push_back(std::stoi(m[2]));
      in_trace = false;
    } else if (std::regex_match(lines[i], m, kWarn)) {
      numbers.push_back(std::stoi(m[2]));
      in_trace = true;
      EXPECT_TRUE(i + 2 < lines.size() && std::regex_match(lines[i + 1], kFrame) &&
                  std::regex_match(lines[i + 2], kWhere))
          << "no trace after " << lines[i];
    } else {
      EXPECT_TRUE(in_trace &&
                  (std::regex_match(lines[i], kFrame) || std::regex_match(lines[i], kWhere)))
          << "not part of an entry: " << lines[i];
    }
  }
  return numbers;
}

std::vector<int> upTo(int count) {
  std::vector<int> all(static_cast<std::size_t>(count));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// Runs `body` in one turn of `loop`, then lets the loop end; returns what `stream` held while
// `body` ran and at the end of that turn (the next turn only stops the loop).
std::pair<std::string, std::string> inOneTurn(EventLoop& loop, const Stream& stream,
                                              const std::function<void()>& body) {
  std::string during;
  loop.defer([&] {
    body();
    during = stream.readNow();
    loop.stop();
  });
  loop.run();
  return {during, stream.readNow()};
}

TEST(Sink, ATurnsEntriesGoOutWholeAndInOrderAtItsEnd) {
  using Kind = Stream::Kind;
  for (const Kind kind : {Kind::File, Kind::Pipe, Kind::Socket}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Stream stream(kind);
    auto log = makeLogger(stream.Write);
    EventLoop loop;
    const larkspur::log::LoopAttachment attached(*log, loop);
    const auto [during, after] = inOneTurn(loop, stream, [&] {
      for (int n = 0; n < 10; ++n) logEntry(*log, n);
    });
    EXPECT_EQ(during, "");
    EXPECT_EQ(entryNumbers(after), upTo(10));
    EXPECT_TRUE(stream.blocking());
  }
}

// A socket of packets keeps each send apart: the whole turn is one.
TEST(Sink, ATurnIsOneWrite) {
  Stream stream(Stream::Kind::Packets);
  auto log = makeLogger(stream.Write);
  EventLoop loop;
  const larkspur::log::LoopAttachment attached(*log, loop);
  loop.defer([&] {
    for (int n = 0; n < 3; ++n) logEntry(*log, n);
    loop.stop();
  });
  loop.run();
  std::string packet(65536, '\0');
  const ssize_t n = ::recv(stream.Read, packet.data(), packet.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(entryNumbers(packet), upTo(3));
  EXPECT_LT(::recv(stream.Read, packet.data(), packet.size(), MSG_DONTWAIT), 0);
}

// Off the loop's thread, and before and after run(), entries go out at once, after whatever
// waited; a logger attached to no loop does the same.
TEST(Sink, OffTheLoopEntriesGoOutAtOnce) {
  Stream stream(Stream::Kind::File);
  auto log = makeLogger(stream.Write);
  EventLoop loop;
  const larkspur::log::LoopAttachment attached(*log, loop);
  logEntry(*log, 0);
  EXPECT_EQ(entryNumbers(stream.readNow()), upTo(1));
  const auto [during, after] = inOneTurn(loop, stream, [&] {
    logEntry(*log, 1);
    std::thread([&] { logEntry(*log, 2); }).join();
  });
  EXPECT_EQ(entryNumbers(during), upTo(3));
  logEntry(*log, 3);
  EXPECT_EQ(entryNumbers(stream.readNow()), upTo(4));
}

// With nobody reading, entries wait and the loop goes on; once the reader reads, they follow
// what was already there, in order, without the loop waiting for them.
TEST(Sink, AStalledReaderHoldsUpOnlyTheLog) {
  using Kind = Stream::Kind;
  for (const Kind kind : {Kind::Pipe, Kind::Socket}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Stream stream(kind);
    const std::string filler = stream.fill();
    auto log = makeLogger(stream.Write);
    EventLoop loop;
    const larkspur::log::LoopAttachment attached(*log, loop);
    // 300 entries over 30 turns: far more than the full stream could take. Then the reader
    // starts, and the loop runs on until everything is out.
    std::atomic<bool> start{false};
    Reader reader(stream.Read, start);
    std::size_t waited = 0;
    bool stayed_blocking = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::function<void()> check = [&] {
      if (log->waiting() == 0 || std::chrono::steady_clock::now() > until) {
        loop.stop();
      } else {
        loop.schedule(loop.now() + milliseconds(1), check);
      }
    };
    int next = 0;
    std::function<void()> batch = [&] {
      for (int i = 0; i < 10; ++i) logEntry(*log, next++);
      if (next < 300) {
        loop.defer(batch);
        return;
      }
      waited = log->waiting();
      EXPECT_EQ(log->mostWaiting(), waited);
      stayed_blocking = stream.blocking();
      start = true;
      loop.schedule(loop.now(), check);
    };
    loop.defer(batch);
    loop.run();
    EXPECT_GT(waited, 20000U);
    EXPECT_TRUE(stayed_blocking);
    EXPECT_EQ(log->waiting(), 0U);
    const std::string text = reader.stop();
    ASSERT_EQ(text.substr(0, filler.size()), filler);
    EXPECT_EQ(entryNumbers(text.substr(filler.size())), upTo(300));
    EXPECT_TRUE(stream.blocking());
  }
}

// Past the limit the writer waits for the reader, as a blocking write would, and goes on once
// everything is out; below it, the caller never waits.
TEST(Sink, PastItsLimitTheWriterWaitsForTheReader) {
  Stream stream(Stream::Kind::Pipe);
  const std::string filler = stream.fill();
  constexpr std::size_t kLimit = 16384;
  auto log = makeLogger(stream.Write, kLimit);
  EventLoop loop;
  log->attach(loop);
  std::atomic<bool> start{false};
  Reader reader(stream.Read, start);
  std::size_t read_when_back = 0;
  loop.defer([&] {
    for (int n = 0; n < 10; ++n) logEntry(*log, n);  // well below the limit
    EXPECT_GT(log->waiting(), 0U);
    EXPECT_LT(log->waiting(), kLimit);
    start = true;
    for (int n = 10; n < 100; ++n) logEntry(*log, n);
    read_when_back = reader.bytesRead();
    EXPECT_LE(log->waiting(), kLimit);
    loop.stop();
  });
  loop.run();
  EXPECT_FALSE(reader.startedByLimit()) << "a caller below the limit waited for the reader";
  EXPECT_GT(read_when_back, 0U) << "past the limit the writer did not wait for the reader";
  log->detach();  // what the last turn left waiting goes out, the reader still reading
  const std::string text = reader.stop();
  ASSERT_EQ(text.substr(0, filler.size()), filler);
  EXPECT_EQ(entryNumbers(text.substr(filler.size())), upTo(100));
}

// Everything that waited goes out before the fatal entry, and the fatal entry whole, before
// the process ends; the reader takes its time.
TEST(SinkDeathTest, AFatalEntryFollowsWhatWaitedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this process's pipe
  Stream stream(Stream::Kind::Pipe);
  const std::string filler = stream.fill();
  std::atomic<bool> start{false};
  Reader reader(stream.Read, start, milliseconds(300));
  EXPECT_EXIT(
      {
        auto log = makeLogger(stream.Write);
        EventLoop loop;
        log->attach(loop);
        loop.defer([&] {
          for (int n = 0; n < 20; ++n) logEntry(*log, n);
          log->fatal("the end", {larkspur::log::integer("n", 20)});
        });
        loop.run();
      },
      testing::ExitedWithCode(1), "");
  const std::string text = reader.stop();
  ASSERT_EQ(text.substr(0, filler.size()), filler);
  const std::string entries = text.substr(filler.size());
  const std::size_t fatal = entries.find("\tFATAL\t");
  ASSERT_NE(fatal, std::string::npos) << entries;
  const std::size_t fatal_line = entries.rfind('\n', fatal) + 1;
  EXPECT_EQ(entryNumbers(entries.substr(0, fatal_line)), upTo(20));
  EXPECT_THAT(entries.substr(fatal_line),
              testing::MatchesRegex("2025-06-10T[^\t]+\tFATAL\tlog/sink_test\\.cpp:[0-9]+\tthe "
                                    "end\t\\{\"n\": 20\\}\n.*:[0-9]+\n"));
}

}  // namespace
