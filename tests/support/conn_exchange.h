// Test helpers for code on the event loop: a bounded loop run (until stopped; `runUntil` waits
// for a condition), and a connection watcher that sends bytes and collects the answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "loop/event_loop.h"
#include "net/conn.h"
#include "support/run_until.h"

namespace larkspur::testsupport {

// Runs the loop on this thread until it is stopped, or `limit` passes (a failed test must not
// hang). Returns false when the limit ended it.
inline bool runLoop(loop::EventLoop& loop,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  bool timed_out = false;
  const loop::TimerId guard = loop.schedule(loop::Clock::now() + limit, [&] {
    timed_out = true;
    loop.stop();
  });
  loop.run();
  loop.cancel(guard);
  return !timed_out;
}

// Drives one connection from the loop: writes `out` (as the parts given, with writev), then
// reads until `want` bytes came, the stream ended or it failed, then calls `done`.
class ConnExchange final : public net::ConnWatcher {
 public:
  ConnExchange(net::Conn& conn, std::vector<std::string> parts, std::size_t want,
               std::function<void()> done)
      : conn_(conn), parts_(std::move(parts)), want_(want), done_(std::move(done)) {
    conn_.setWatcher(this);
  }
  ~ConnExchange() override { conn_.setWatcher(nullptr); }
  ConnExchange(const ConnExchange&) = delete;
  ConnExchange& operator=(const ConnExchange&) = delete;

  void onConnReady(std::uint32_t /*events*/) override {
    if (finished_) return;
    while (sent_ < total()) {
      std::vector<std::string_view> views;
      std::size_t skip = sent_;
      for (const std::string& p : parts_) {
        if (skip >= p.size()) {
          skip -= p.size();
          continue;
        }
        views.emplace_back(std::string_view{p}.substr(skip));
        skip = 0;
      }
      const net::IoResult r = conn_.writev(views);
      if (r.Err) return end(*r.Err);
      if (r.WouldBlock) break;
      sent_ += r.Bytes;
    }
    char buf[8192];
    while (received.size() < want_) {
      const net::IoResult r = conn_.read(buf);
      if (r.Err) return end(*r.Err);
      if (r.Eof) return end(std::nullopt);
      if (r.WouldBlock) return;
      received.append(buf, r.Bytes);
      // A short read drained the socket: wait for the next edge, as a real watcher does.
      if (r.Bytes < sizeof buf && received.size() < want_) return;
    }
    if (received.size() >= want_) end(std::nullopt);
  }

  std::string received;
  std::optional<Error> error;

 private:
  std::size_t total() const {
    std::size_t n = 0;
    for (const std::string& p : parts_) n += p.size();
    return n;
  }
  void end(std::optional<Error> e) {
    finished_ = true;
    error = std::move(e);
    done_();
  }

  net::Conn& conn_;
  std::vector<std::string> parts_;
  std::size_t want_;
  std::function<void()> done_;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

}  // namespace larkspur::testsupport
