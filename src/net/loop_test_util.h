// Test helpers for code on the event loop: bounded loop runs, loopback servers on threads, and
// a connection owner that sends bytes and collects the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loop/event_loop.h"
#include "net/conn.h"

namespace larkspur::net::testing {

using std::chrono::milliseconds;

// Runs the loop on this thread until it is stopped, or `limit` passes (a failed test must not
// hang). Returns false when the limit ended it.
inline bool runLoop(loop::EventLoop& loop, milliseconds limit = milliseconds(5000)) {
  bool timed_out = false;
  const loop::TimerId guard = loop.schedule(loop::Clock::now() + limit, [&] {
    timed_out = true;
    loop.stop();
  });
  loop.run();
  loop.cancel(guard);
  return !timed_out;
}

// A loopback listener on a free port of 127.0.0.1 (or another loopback address).
class Listener {
 public:
  explicit Listener(int backlog = 64, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Waits up to `limit` for one connection; -1 when none came.
  int accept(milliseconds limit = milliseconds(5000)) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago: nothing listens there, so connecting is refused.
inline std::uint16_t closedPort() {
  const Listener probe;
  return probe.port();
}

// Serves `count` connections on threads with `serve(fd)`, which owns nothing: the socket is
// closed after it returns. Every socket read or write gives up after a few seconds.
class ThreadServer {
 public:
  ThreadServer(std::size_t count, std::function<void(int)> serve, const char* address = "127.0.0.1")
      : listener_(1024, address),
        serve_(std::move(serve)),
        thread_([this, count] { run(count); }) {}
  ~ThreadServer() {
    stop_ = true;
    thread_.join();
  }
  ThreadServer(const ThreadServer&) = delete;
  ThreadServer& operator=(const ThreadServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

 private:
  void run(std::size_t count) {
    std::vector<std::thread> workers;
    for (std::size_t accepted = 0; accepted < count && !stop_;) {
      const int fd = listener_.accept(milliseconds(100));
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

  Listener listener_;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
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

// Drives one connection from the loop: writes `out` (as the parts given, with writev), then
// reads until `want` bytes came, the stream ended or it failed, then calls `done`.
class Exchange final : public ConnOwner {
 public:
  Exchange(Conn& conn, std::vector<std::string> parts, std::size_t want, std::function<void()> done)
      : conn_(conn), parts_(std::move(parts)), want_(want), done_(std::move(done)) {
    conn_.setOwner(this);
  }
  ~Exchange() override { conn_.setOwner(nullptr); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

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
        views.emplace_back(std::string_view(p).substr(skip));
        skip = 0;
      }
      const IoResult r = conn_.writev(views);
      if (r.Err) return end(*r.Err);
      if (r.WouldBlock) break;
      sent_ += r.Bytes;
    }
    char buf[8192];
    while (received.size() < want_) {
      const IoResult r = conn_.read(buf);
      if (r.Err) return end(*r.Err);
      if (r.Eof) return end(std::nullopt);
      if (r.WouldBlock) return;
      received.append(buf, r.Bytes);
      // A short read drained the socket: wait for the next edge, as a real owner does.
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

  Conn& conn_;
  std::vector<std::string> parts_;
  std::size_t want_;
  std::function<void()> done_;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

}  // namespace larkspur::net::testing
