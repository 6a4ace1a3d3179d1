#include "log/sink.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errno_text.h"
#include "log/format.h"

namespace larkspur::log {
namespace {

// What waits keeps its buffer from turn to turn up to this size; a larger one (after a stall, or
// a multi-megabyte body) is given back once everything is out.
constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

Sink::Sink(int fd, int error_fd, std::size_t limit) : error_fd_(error_fd), limit_(limit), out_(fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &st) != 0) {
    return;  // plain writes, which fail and are reported as such
  }
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // Opening the pipe or terminal anew gives a description whose flags are ours alone. Where
    // that fails (no /proc, a FIFO without a reader), plain writes wait for the reader as before.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own_ >= 0) {
      kind_ = Kind::OwnDescription;
      out_ = own_;
    }
  }
}

Sink::~Sink() {
  detach();
  drain();
  if (own_ >= 0) ::close(own_);
}

void Sink::attach(loop::EventLoop& loop) {
  const std::lock_guard lock(mutex_);
  loop_ = &loop;
  loop.setTurnObserver(this);
}

void Sink::detach() {
  const std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  drainLocked();
  unwatch();
  loop_->setTurnObserver(nullptr);
  loop_ = nullptr;
}

// On the loop's thread while it runs; before run() and after it, entries go out at once.
bool Sink::gathering() const { return loop_ != nullptr && loop_->inLoopThread(); }

void Sink::put(std::string_view entry, std::int64_t time) {
  const std::lock_guard lock(mutex_);
  if (!gathering() && waiting_.empty()) {
    writeAll(entry, time);
    return;
  }
  waiting_.append(entry);
  newest_ = time;
  const std::size_t now_waiting = waiting_.size() - sent_;
  if (now_waiting > most_waiting_) most_waiting_ = now_waiting;
  // Off the loop, or past the limit on it: wait for the reader, as a blocking write does.
  if (!gathering() || now_waiting > limit_) drainLocked();
}

void Sink::drain() {
  const std::lock_guard lock(mutex_);
  drainLocked();
}

void Sink::drainLocked() {
  if (waiting_.size() > sent_) {
    writeAll(std::string_view{waiting_}.substr(sent_), newest_);
  }
  forget(waiting_.size() - sent_);
}

void Sink::forget(std::size_t count) {
  sent_ += count;
  if (sent_ == waiting_.size()) {
    waiting_.clear();
    sent_ = 0;
    if (waiting_.capacity() > kKeptCapacity) std::string().swap(waiting_);
  } else if (sent_ >= waiting_.size() / 2) {
    // What went out stops taking room once it is as large as what still waits.
    waiting_.erase(0, sent_);
    sent_ = 0;
  }
}

std::size_t Sink::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size() - sent_;
}

std::size_t Sink::mostWaiting() const {
  const std::lock_guard lock(mutex_);
  return most_waiting_;
}

ssize_t Sink::writeOnce(std::string_view bytes) const {
  if (kind_ == Kind::Socket) return ::send(out_, bytes.data(), bytes.size(), MSG_DONTWAIT);
  return ::write(out_, bytes.data(), bytes.size());
}

void Sink::writeAll(std::string_view bytes, std::int64_t time) const {
  while (!bytes.empty()) {
    const ssize_t n = writeOnce(bytes);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int code = n < 0 ? errno : 0;
    if (code == EINTR) continue;
    if (wouldBlock(code)) {
      // Our own non-blocking way in, or a description someone else made non-blocking: wait
      // until the reader makes room.
      pollfd ready{out_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      report(errno, time);
      return;
    }
    report(code, time);
    return;
  }
}

// The entries are lost. Say so once, best effort: there is nowhere left to report a failure of
// the report itself.
void Sink::report(int code, std::int64_t time) const {
  std::string text;
  appendLocalTime(text, time);
  text.append(" write error: write /dev/stderr: ");
  text.append(code == 0 ? std::string("short write") : systemErrnoText(code));
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(error_fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
  if (::fsync(error_fd_) != 0) {
    return;  // terminals, pipes and sockets cannot be synced; the report is out all the same
  }
}

// The one write of a turn: whatever the turn gathered, after whatever still waited.
void Sink::turnEnded() {
  const std::lock_guard lock(mutex_);
  if (waiting_.size() == sent_) {
    unwatch();
    return;
  }
  if (!room_) return;  // the loop has not yet reported room since the last write fell short
  if (kind_ == Kind::Plain) {
    drainLocked();
    return;
  }
  for (;;) {
    const ssize_t n = writeOnce(std::string_view{waiting_}.substr(sent_));
    if (n > 0) {
      forget(static_cast<std::size_t>(n));
      if (waiting_.empty()) {
        unwatch();
        return;
      }
      break;  // the reader took part: the rest waits for room
    }
    const int code = n < 0 ? errno : 0;
    if (code == EINTR) continue;
    if (wouldBlock(code)) break;
    report(code, newest_);
    forget(waiting_.size() - sent_);
    unwatch();
    return;
  }
  room_ = false;
  watch();
}

void Sink::aborting() { drain(); }

void Sink::onReady(std::uint32_t /*events*/) {
  // Room to write, or the reader has gone: either way the turn's end tries again (and a write
  // to a reader that has gone fails there as it would have).
  const std::lock_guard lock(mutex_);
  room_ = true;
}

void Sink::watch() {
  if (watching_) return;
  if (loop_->add(out_, EPOLLOUT, this)) {
    watching_ = true;
    return;
  }
  // The loop cannot watch this descriptor: wait for the reader right here instead.
  drainLocked();
  room_ = true;
}

void Sink::unwatch() {
  room_ = true;
  if (!watching_) return;
  loop_->remove(out_);
  watching_ = false;
}

}  // namespace larkspur::log
