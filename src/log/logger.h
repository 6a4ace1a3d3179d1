// The process-wide structured, levelled logger: console or JSON lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

#include "base/error.h"
#include "base/headers.h"
#include "base/result.h"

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

// One typed key/value pair. A field only points at its data: it is rendered, if at all, while the
// logging call runs, so the pointed-to data must outlive the call (it always does at a call site).
struct Field {
  enum class Kind : std::uint8_t { Text, Int, Duration, Error, Bytes, Headers };
  std::string_view key;
  Kind kind = Kind::Text;
  std::string_view text;                              // Text, Error, Bytes
  std::int64_t number = 0;                            // Int, Duration (nanoseconds)
  const std::optional<HeaderMap>* headers = nullptr;  // Headers (nullptr renders as null)
};

inline Field text(std::string_view key, std::string_view value) {
  return {key, Field::Kind::Text, value, 0, nullptr};
}
inline Field integer(std::string_view key, std::int64_t value) {
  return {key, Field::Kind::Int, {}, value, nullptr};
}
inline Field duration(std::string_view key, std::chrono::nanoseconds value) {
  return {key, Field::Kind::Duration, {}, value.count(), nullptr};
}
inline Field error(const Error& value) {
  return {"error", Field::Kind::Error, value.Text, 0, nullptr};
}
inline Field bytes(std::string_view key, std::string_view value) {
  return {key, Field::Kind::Bytes, value, 0, nullptr};
}
inline Field headers(std::string_view key, const std::optional<HeaderMap>& value) {
  return {key, Field::Kind::Headers, {}, 0, &value};
}

// A constant message plus the location of the logging statement, captured implicitly at the call.
struct Message {
  // NOLINTNEXTLINE(google-explicit-constructor): lets call sites write log.info("text", ...).
  Message(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

using Fields = std::initializer_list<Field>;

class Logger {
 public:
  virtual ~Logger() = default;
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
  // Writes the entry in full, then ends the process with exit status 1.
  [[noreturn]] void fatal(Message msg, Fields fields = {});

  // Asks the system to commit standard error to storage (fsync); fails on terminals and pipes.
  Result<void> flush();

 protected:
  explicit Logger(Level threshold) : threshold_(threshold) {}
  virtual void write(Level level, const Message& msg, Fields fields) = 0;
  virtual Result<void> doFlush() = 0;
  virtual void exitProcess() = 0;

 private:
  const Level threshold_;
};

// Parses a -log-level text. Error: `unrecognized level: "<text>"`.
Result<Level> parseLevel(std::string_view text);

// Builds the logger writing to standard error. Error: `invalid log level "<text>": unrecognized
// ...`.
Result<std::unique_ptr<Logger>> buildLogger(std::string_view level, bool json);

}  // namespace larkspur::log
