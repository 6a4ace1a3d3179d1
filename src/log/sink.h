// Where a logger's entries go: standard error, written so that a reader who stops reading holds
// up only the log, never the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "loop/event_loop.h"

namespace larkspur::log {

// Takes whole entries and writes them in the order taken, each byte as given. Alone it writes
// each entry at once, as a blocking write would. Attached to a loop, entries taken on the loop's
// thread wait for the end of the turn and go out together in one write; when the reader does not
// take them, they wait in memory (the loop watches for room and goes on) until `limit` bytes
// wait, and then the writer waits for the reader after all.
//
// The descriptor's file description is shared with the parent (an inherited terminal, pipe or
// socket), so it is never made non-blocking: a socket is sent to with MSG_DONTWAIT, a pipe or a
// terminal is written through a description of its own opened non-blocking, and a regular file
// (which never makes a writer wait for a reader) is written plainly.
//
// Safe for concurrent use: one lock guards what waits and every write.
class Sink final : public loop::Watcher, public loop::TurnObserver {
 public:
  // 32 MiB: a minute of the heaviest steady log (an error entry with its stack trace per event,
  // about 1 KB in the console format, at 500 events/s) waits in memory before the writer blocks;
  // the usual "replay" entries (about 200 bytes) last five minutes.
  static constexpr std::size_t kDefaultLimit = std::size_t{32} << 20;

  // `fd` takes the entries; `error_fd` the sink's own report of a failed write.
  Sink(int fd, int error_fd, std::size_t limit);
  ~Sink() override;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Any thread. `time` is the entry's (nanoseconds since the epoch), for the failure report.
  void put(std::string_view entry, std::int64_t time);
  // Any thread: writes everything that waits, waiting for the reader as long as it takes.
  void drain();

  // On the loop's thread, or before it runs: from now on the loop drives the writing. detach()
  // writes out what waits (blocking) and hands the writing back to the callers; it runs before
  // the loop is destroyed.
  void attach(loop::EventLoop& loop);
  void detach();

  // Bytes waiting now, and the most that ever waited at once; for tests and benchmarks.
  std::size_t waiting() const;
  std::size_t mostWaiting() const;

 private:
  enum class Kind : std::uint8_t { Socket, OwnDescription, Plain };

  void turnEnded() override;
  void aborting() override;
  void onReady(std::uint32_t events) override;

  bool gathering() const;  // under mutex_
  ssize_t writeOnce(std::string_view bytes) const;
  // Writes every byte, waiting for room where it must. On a failure the rest is lost, the
  // failure reported, and the caller goes on.
  void writeAll(std::string_view bytes, std::int64_t time) const;
  void report(int code, std::int64_t time) const;
  void drainLocked();
  void forget(std::size_t count);  // the first `count` waiting bytes are out
  void watch();
  void unwatch();

  const int error_fd_;
  const std::size_t limit_;
  Kind kind_ = Kind::Plain;
  int out_ = -1;  // the descriptor written: the one given, or the description of our own
  int own_ = -1;  // that description, closed with the sink

  mutable std::mutex mutex_;
  std::string waiting_;  // entries not yet out; the first `sent_` bytes of it are
  std::size_t sent_ = 0;
  std::size_t most_waiting_ = 0;
  std::int64_t newest_ = 0;  // the time of the newest waiting entry
  loop::EventLoop* loop_ = nullptr;
  bool watching_ = false;  // registered with the loop for room to write
  bool room_ = true;       // false from a write that could not take everything until the loop
                           // reports room again
};

}  // namespace larkspur::log
