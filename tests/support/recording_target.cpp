/*
 * One background thread runs a poll loop that accepts connections, gathers their bytes, cuts
 * complete requests out of them, records each and writes back the handler's answer. The connection
 * table and the held answers belong to that thread and need no lock. The request log and the
 * connection counters are shared with the test's thread under one mutex, while the switches it may
 * flip at run time are atomics. A request is logged before its handler runs, so a waiting test can
 * wake before the answer is sent.
 */
#include "support/recording_target.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ascii.h"
#include "support/loopback.h"

namespace larkspur::testsupport {
namespace {

// The leading line break in the search text ties the match to the start of a header line; the text
// is 17 characters long, so the number starts there, and stoul skips the space before it. Without
// the header the body counts as empty.
std::size_t contentLength(const std::string& head) {
  const std::string lower = toLowerAscii(head);
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an error return; a SIGPIPE would by
    // default end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Each line in `extra_headers` must bring its own line break, since only the empty line that ends
// the head is added after them.
std::string httpResponse(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out.append(extra_headers).append("\r\n").append(body);
  return out;
}

struct RecordingTarget::State {
  struct Conn {
    int id = 0;
    std::string buffer;
    bool have_head = false;
    std::string head;
    std::size_t length = 0;
    std::chrono::steady_clock::time_point head_at;
  };

  Handler handler;
  LoopbackListener listener{512};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> hold{0};
  std::atomic<bool> early{false};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Recorded> recorded;  // guarded by mutex
  int accepted = 0;                // guarded by mutex
  int open = 0;                    // guarded by mutex

  std::map<int, Conn> conns;                         // server thread only
  std::vector<std::pair<int, std::string>> pending;  // held answers: fd, bytes

  void record(const Recorded& r) {
    const std::lock_guard lock(mutex);
    recorded.push_back(r);
    changed.notify_all();
  }

  // Destroys the Conn, so a reference to it must not be used afterwards; serve() and its callers
  // learn of this through a false return.
  void closeConn(int fd) {
    ::close(fd);
    conns.erase(fd);
    const std::lock_guard lock(mutex);
    --open;
  }

  // Sends an answer; returns false when the connection was closed.
  bool answer(int fd, const std::string& bytes) {
    if (bytes == kNoAnswer) return true;
    if (bytes.ends_with(kClose)) {
      sendAll(fd, std::string_view{bytes}.substr(0, bytes.size() - kClose.size()));
      closeConn(fd);
      return false;
    }
    sendAll(fd, bytes);
    return true;
  }

  // Handles complete requests in a connection's buffer; false when it was closed.
  bool serve(int fd) {
    Conn& c = conns.at(fd);
    for (;;) {
      if (!c.have_head) {
        if (!takeHead(c)) return true;
        if (early && toLowerAscii(c.head).find("\r\nexpect: 100-continue") != std::string::npos) {
          const Recorded r{c.head, "", c.id, {}};
          record(r);
          sendAll(fd, handler(r));
          closeConn(fd);
          return false;
        }
      }
      // The head stays parsed while the body is incomplete, so the next call resumes here. With
      // length 5 and 8 bytes buffered, 5 become the body and 3 stay as the start of the next
      // request, which the loop then tries.
      if (c.buffer.size() < c.length) return true;
      Recorded r{c.head, c.buffer.substr(0, c.length), c.id,
                 std::chrono::steady_clock::now() - c.head_at};
      c.buffer.erase(0, c.length);
      c.have_head = false;
      record(r);
      std::string bytes = handler ? handler(r) : httpResponse(200);
      if (!(hold > 0 ? holdAnswer(fd, std::move(bytes)) : answer(fd, bytes))) return false;
    }
  }

  // Moves a whole head from the buffer into c.head; false while it has not all come.
  static bool takeHead(Conn& c) {
    const auto end = c.buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    c.head = c.buffer.substr(0, end + 4);
    c.buffer.erase(0, end + 4);
    c.have_head = true;
    c.length = contentLength(c.head);
    c.head_at = std::chrono::steady_clock::now();
    return true;
  }

  // Keeps the answer until `hold` of them wait, then sends them all; false when `fd` was closed.
  bool holdAnswer(int fd, std::string bytes) {
    pending.emplace_back(fd, std::move(bytes));
    if (pending.size() >= hold) {
      // With `hold` at 2, the first answer waits and the second releases both. An answer in this
      // batch may close its connection, so each entry is looked up again before sending.
      for (auto& [held_fd, held] : pending) {
        if (conns.contains(held_fd)) answer(held_fd, held);
      }
      pending.clear();
    }
    return conns.contains(fd);
  }

  void run() {
    int next_id = 0;
    while (!stop) {
      std::vector<pollfd> fds{{listener.fd(), POLLIN, 0}};
      for (const auto& [fd, conn] : conns) fds.push_back({fd, POLLIN, 0});
      // The 20 ms timeout bounds how long an idle server takes to notice `stop`.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns[fd].id = ++next_id;
          const std::lock_guard lock(mutex);
          ++accepted;
          ++open;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // Serving an earlier entry can release held answers that close other connections in this
        // snapshot.
        if (!conns.contains(fds[i].fd)) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closeConn(fds[i].fd);
          continue;
        }
        conns.at(fds[i].fd).buffer.append(buffer, static_cast<std::size_t>(n));
        serve(fds[i].fd);
      }
    }
    for (const auto& [fd, conn] : conns) ::close(fd);
  }
};

RecordingTarget::RecordingTarget(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  // Started last, because the thread reads the handler without a lock.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

RecordingTarget::~RecordingTarget() {
  state_->stop = true;
  // The thread uses the state through a raw pointer, so it must end before the state is destroyed.
  state_->thread.join();
}

int RecordingTarget::port() const { return state_->listener.port(); }
std::string RecordingTarget::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
void RecordingTarget::holdUntil(std::size_t waiting) { state_->hold = waiting; }
void RecordingTarget::answerBeforeBody(bool on) { state_->early = on; }

std::vector<Recorded> RecordingTarget::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

bool RecordingTarget::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Returns at once if enough requests are already logged, and false if the limit passes first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->recorded.size() >= n; });
}

int RecordingTarget::connectionsAccepted() const {
  const std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

int RecordingTarget::connectionsOpen() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace larkspur::testsupport
