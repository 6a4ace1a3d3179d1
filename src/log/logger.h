// The process-wide structured, levelled logger: console or JSON lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"
#include "base/result.h"
#include "log/sink.h"
#include "loop/event_loop.h"

namespace larkspur::log {

enum class Level : std::int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// NOLINTBEGIN(readability-identifier-naming): Field and Message keep the member names the other
// modules were given, and SourceLocation mirrors std::source_location.
// One typed key/value pair. A field only points at its data: it is rendered, if at all, while the
// logging call runs, so the pointed-to data must outlive the call (it always does at a call site).
// The value members share storage (kind says which one holds): a call site below the threshold
// still builds its fields, so every word saved here is a store saved there.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the union starts out holding `text`.
struct Field {
  enum class Kind : std::uint8_t { Text, Int, Duration, Error, Bytes, Headers };
  std::string_view key;
  Kind kind = Kind::Text;
  union {
    std::string_view text{};                  // Text, Error, Bytes
    std::int64_t number;                      // Int, Duration (nanoseconds)
    const std::optional<HeaderMap>* headers;  // Headers (nullptr renders as null)
  };
};

inline Field text(std::string_view key, std::string_view value) {
  Field field;
  field.key = key;
  field.text = value;
  return field;
}
inline Field integer(std::string_view key, std::int64_t value) {
  Field field;
  field.key = key;
  field.kind = Field::Kind::Int;
  field.number = value;
  return field;
}
inline Field duration(std::string_view key, std::chrono::nanoseconds value) {
  Field field;
  field.key = key;
  field.kind = Field::Kind::Duration;
  field.number = value.count();
  return field;
}
inline Field error(const Error& value) {
  Field field;
  field.key = "error";
  field.kind = Field::Kind::Error;
  field.text = value.Text;
  return field;
}
inline Field bytes(std::string_view key, std::string_view value) {
  Field field;
  field.key = key;
  field.kind = Field::Kind::Bytes;
  field.text = value;
  return field;
}
inline Field headers(std::string_view key, const std::optional<HeaderMap>& value) {
  Field field;
  field.key = key;
  field.kind = Field::Kind::Headers;
  field.headers = &value;
  return field;
}

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 over libstdc++ 12 has no std::source_location. The builtins below, which both
// compilers offer, give the same file and line, taken at the outermost call site just as
// std::source_location::current() does.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// A constant message plus the location of the logging statement, captured implicitly at the call.
struct Message {
  // NOLINTNEXTLINE(google-explicit-constructor): lets call sites write log.info("text", ...).
  Message(const char* message, SourceLocation location = SourceLocation::current())
      : text(message), where(location) {}
  std::string_view text;
  SourceLocation where;
};

// NOLINTEND(readability-identifier-naming)

using Fields = std::initializer_list<Field>;

// The two line formats: tab-separated columns for people, or one JSON object per line.
enum class Format : std::uint8_t { Console, Json };

// How a logger is put together. buildLogger() fills in the threshold and the format; tests and
// benchmarks also point the output elsewhere and fix the clock.
struct Options {
  Level Threshold = Level::Info;
  Format LineFormat = Format::Console;
  int Fd = 2;       // where entries go (standard error)
  int ErrorFd = 2;  // where the logger reports its own write failures (standard error)
  // Nanoseconds since the Unix epoch; empty means the system's wall clock.
  std::function<std::int64_t()> Clock;
  // How many bytes of entries may wait in memory for a reader that does not read (see Sink).
  std::size_t WaitingLimit = Sink::kDefaultLimit;
};

class Sampler;

// Safe for concurrent use: each entry is composed in a buffer of the calling thread and handed
// whole, stack trace included, to the sink, which keeps the entries in the order it took them.
// Entries are written at once, except on the thread of a loop the logger is attached to: there
// the entries of one turn go out together at its end, and wait in memory while standard error
// takes nothing (the loop goes on).
class Logger {
 public:
  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Below the threshold an entry costs this one inline comparison and nothing else.
  bool enabled(Level level) const { return level >= threshold_; }

  void debug(Message msg, Fields fields = {}) {
    if (enabled(Level::Debug)) write(Level::Debug, msg, fields);
  }
  void info(Message msg, Fields fields = {}) {
    if (enabled(Level::Info)) write(Level::Info, msg, fields);
  }
  void warn(Message msg, Fields fields = {}) {
    if (enabled(Level::Warn)) write(Level::Warn, msg, fields);
  }
  void error(Message msg, Fields fields = {}) {
    if (enabled(Level::Error)) write(Level::Error, msg, fields);
  }
  // Writes every entry still waiting and this one in full (unless the JSON sampler drops it),
  // waiting for the reader as long as it takes, then ends the process at once with exit status
  // 1: no exit handlers, no destructors, other threads stop where they are.
  [[noreturn]] void fatal(Message msg, Fields fields = {});

  // Writes what waits (blocking), then asks the system to commit standard error to storage
  // (fsync). Fails on terminals and pipes, with "sync /dev/stderr: <reason>".
  Result<void> flush();

  // On the loop's thread, or before it runs: entries logged on that thread wait for the end of
  // the turn, and for room on standard error; detach() (or LoopAttachment) writes them out and
  // must come before the loop's end. What waits is also written out before the loop aborts, by a
  // fatal entry and by the logger's end.
  void attach(loop::EventLoop& loop) { sink_.attach(loop); }
  void detach() { sink_.detach(); }

  // Bytes of entries waiting now, and the most that ever waited at once.
  std::size_t waiting() const { return sink_.waiting(); }
  std::size_t mostWaiting() const { return sink_.mostWaiting(); }

 private:
  // Everything after the threshold test: clock, sampler, stack trace, compose, write.
  void write(Level level, const Message& msg, Fields fields);

  const Level threshold_;
  const Format format_;
  const Level stack_threshold_;
  const int fd_;
  const std::function<std::int64_t()> clock_;
  const std::unique_ptr<Sampler> sampler_;  // JSON format only
  Sink sink_;
};

// Attaches a logger to a loop for as long as it lives; declared after the loop, so that it ends
// first.
class LoopAttachment {
 public:
  LoopAttachment(Logger& logger, loop::EventLoop& loop) : logger_(logger) { logger_.attach(loop); }
  ~LoopAttachment() { logger_.detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

 private:
  Logger& logger_;
};

// Parses a -log-level text: an exact name first ("" and "info", "debug", "warn" and "warning",
// "error", "dpanic", "panic", "fatal"), then the text lower-cased. Nothing is trimmed.
// Error: `unrecognized level: <quoted text>`, quoted as base/quote.h does.
Result<Level> parseLevel(std::string_view text);

// Builds the logger writing to standard error, in the JSON format when json is set, else the
// console format. Writes nothing. Error: `invalid log level <quoted text>: <parseLevel error>`.
Result<std::unique_ptr<Logger>> buildLogger(std::string_view level, bool json);

}  // namespace larkspur::log
