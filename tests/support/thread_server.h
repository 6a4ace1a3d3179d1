// A loopback server for tests whose connections are served by blocking code on threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

namespace larkspur::testsupport {

// Accepts up to `count` connections on a thread of its own and serves each on a further thread
// with `serve(fd)`; the socket is closed after serve returns, and every blocking read or write on
// it gives up after 3 s. Destroying the server stops accepting (serve may watch stopping() to end
// early) and waits for the connections being served.
class ThreadServer {
 public:
  static constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

  ThreadServer(std::size_t count, std::function<void(int)> serve,
               const std::string& address = "127.0.0.1")
      : listener_(1024, address),
        serve_(std::move(serve)),
        thread_([this, count] { run(count); }) {}
  ~ThreadServer() {
    stop_ = true;
    join();
  }
  ThreadServer(const ThreadServer&) = delete;
  ThreadServer& operator=(const ThreadServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  bool stopping() const { return stop_; }
  // Waits until `count` connections came and were served; a connection that does not come within
  // 10 s is no longer waited for.
  void join() {
    give_up_at_ = Clock::now() + std::chrono::seconds(10);
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::size_t count) {
    std::vector<std::thread> workers;
    for (std::size_t accepted = 0;
         accepted < count && !stop_ && Clock::now() < give_up_at_.load();) {
      const int fd = listener_.accept(std::chrono::milliseconds(100));
      if (fd < 0) continue;
      ++accepted;
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
      workers.emplace_back([this, fd] {
        serve_(fd);
        ::close(fd);
      });
    }
    for (auto& w : workers) w.join();
  }

  LoopbackListener listener_;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::time_point> give_up_at_{Clock::time_point::max()};
  std::thread thread_;
};

// Echoes every byte until the peer ends the stream.
inline void echo(int fd) {
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += w;
    }
  }
}

}  // namespace larkspur::testsupport
