#include "log/logger.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

#include "base/errno_text.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "log/format.h"
#include "log/sampler.h"
#include "log/stack.h"

namespace larkspur::log {
namespace {

// A thread's line buffer keeps its capacity from entry to entry, up to this size; a larger one
// (a multi-megabyte body) is given back after its entry.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

struct NamedLevel {
  std::string_view Name;
  Level Value;
};
constexpr std::array<NamedLevel, 9> kLevelNames = {{
    {"", Level::Info},
    {"info", Level::Info},
    {"debug", Level::Debug},
    {"warn", Level::Warn},
    {"warning", Level::Warn},
    {"error", Level::Error},
    {"dpanic", Level::DPanic},
    {"panic", Level::Panic},
    {"fatal", Level::Fatal},
}};

const NamedLevel* findLevel(std::string_view text) {
  for (const NamedLevel& named : kLevelNames) {
    if (named.Name == text) return &named;
  }
  return nullptr;
}

// Lower-cases text for the comparison with the level names. Those names are ASCII, so only code
// points whose simple lower-case mapping is ASCII can change the outcome: A-Z, U+0130 (capital I
// with dot above, to "i") and U+212A (Kelvin sign, to "k"). Every other code point, and every
// byte outside valid UTF-8, is kept; being non-ASCII it fails the comparison just as its
// lower-case form would.
std::string lowerForLevel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    if (r.Value >= 'A' && r.Value <= 'Z') {
      out.push_back(static_cast<char>(r.Value - 'A' + 'a'));
    } else if (r.Valid && r.Value == 0x130) {
      out.push_back('i');
    } else if (r.Valid && r.Value == 0x212A) {
      out.push_back('k');
    } else {
      out.append(text.substr(0, r.Size));
    }
    text.remove_prefix(r.Size);
  }
  return out;
}

// Asks the system to commit what was written to storage: false, with errno, where it cannot
// (terminals, pipes and sockets always).
bool syncToStorage(int fd) { return ::fsync(fd) == 0; }

std::int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<Level> parseLevel(std::string_view text) {
  if (const NamedLevel* named = findLevel(text)) return named->Value;
  if (const NamedLevel* named = findLevel(lowerForLevel(text))) return named->Value;
  return fail("unrecognized level: " + quote(text));
}

Result<std::unique_ptr<Logger>> buildLogger(std::string_view level, bool json) {
  auto parsed = parseLevel(level);
  if (!parsed) return wrap("invalid log level " + quote(level), parsed.error());
  Options options;
  options.Threshold = *parsed;
  options.LineFormat = json ? Format::Json : Format::Console;
  return std::make_unique<Logger>(std::move(options));
}

Logger::Logger(Options options)
    : threshold_(options.Threshold),
      format_(options.LineFormat),
      stack_threshold_(options.LineFormat == Format::Json ? Level::Error : Level::Warn),
      fd_(options.Fd),
      clock_(std::move(options.Clock)),
      sampler_(options.LineFormat == Format::Json ? std::make_unique<Sampler>() : nullptr),
      sink_(options.Fd, options.ErrorFd, options.WaitingLimit) {}

Logger::~Logger() = default;

void Logger::write(Level level, const Message& msg, Fields fields) {
  const std::int64_t now = clock_ ? clock_() : wallClock();
  if (sampler_ && !sampler_->admit(level, msg.text, now)) return;

  thread_local std::string line;
  thread_local std::string stack;
  line.clear();
  std::optional<std::string_view> trace;
  if (level >= stack_threshold_) {
    stack.clear();
    appendStackTrace(stack);
    trace = stack;
  }
  const Entry entry{level, now, msg.text, msg.where, fields, trace};
  if (format_ == Format::Json) {
    composeJson(line, entry);
  } else {
    composeConsole(line, entry);
  }
  sink_.put(line, now);
  if (level > Level::Error) {
    sink_.drain();
    syncToStorage(fd_);  // where standard error cannot be synced, the entry is out all the same
  }

  if (line.capacity() > kKeptCapacity) std::string().swap(line);
  if (stack.capacity() > kKeptCapacity) std::string().swap(stack);
}

void Logger::fatal(Message msg, Fields fields) {
  write(Level::Fatal, msg, fields);
  sink_.drain();  // what waited goes out even when the sampler dropped this entry
  // _exit, not exit: no atexit handlers or static destructors run while other threads may still
  // be using what they would tear down, and main's flush does not run.
  ::_exit(1);
}

Result<void> Logger::flush() {
  sink_.drain();
  if (!syncToStorage(fd_)) return fail("sync /dev/stderr: " + systemErrnoText(errno));
  return ok();
}

}  // namespace larkspur::log
