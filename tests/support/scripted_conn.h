// An in-memory net::Transport for driver tests: reads return the queued input chunks, writes are
// recorded, answers can wait for what the driver writes, the peer can close at any point, and
// any single call can be made to fail or to stall. What the connection saw stays readable
// through a shared record after the driver has dropped it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/epoll.h>

#include "base/errno_text.h"
#include "base/error.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/conn.h"

namespace larkspur::testsupport {

// Everything the code under test did to a ScriptedConn.
struct ConnRecord {
  std::string Written;        // every byte accepted by write and writev, in order
  std::size_t ReadBytes = 0;  // bytes handed out by read
  int Calls = 0;              // read and write calls so far, failed ones included
  int Reads = 0;              // read calls so far, failed ones included
  int WriteCalls = 0;         // write and writev calls so far, failed ones included
  int Peeks = 0;              // looks at an idle connection (peekClosed)
  bool Closed = false;        // the connection was destroyed
  bool ShutDown = false;      // the driver ended both directions
};

class ScriptedConn final : public net::Transport {
 public:
  // `loop` carries the readiness calls; without one, setWatcher() announces nothing (for drivers
  // that are called by hand).
  explicit ScriptedConn(loop::EventLoop* loop = nullptr, std::vector<std::string> chunks = {})
      : loop_(loop), record_(std::make_shared<ConnRecord>()) {
    for (std::string& chunk : chunks) input(std::move(chunk));
  }
  ~ScriptedConn() override { record_->Closed = true; }
  ScriptedConn(const ScriptedConn&) = delete;
  ScriptedConn& operator=(const ScriptedConn&) = delete;

  // Queues one chunk: a read returns bytes from one chunk only, at most the caller's buffer size.
  ScriptedConn& input(std::string chunk) {
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    return *this;
  }
  // Queues `bytes` split into chunks of `size` bytes (the last one shorter).
  ScriptedConn& inputInPieces(std::string_view bytes, std::size_t size) {
    for (std::size_t at = 0; at < bytes.size(); at += size) {
      input(std::string(bytes.substr(at, size)));
    }
    return *this;
  }
  // Once `written` bytes have been written in all, `chunks` arrive (and then the peer's close,
  // when `then_close`). Until then a read that finds nothing waits, as on a peer yet to answer.
  ScriptedConn& answerAfter(std::size_t written, std::vector<std::string> chunks,
                            bool then_close = false) {
    answers_.push_back(Answer{written, std::move(chunks), then_close});
    return *this;
  }
  // The `call`-th read or write (counting from 1, both kinds together) fails with `error`.
  // failRead and failWrite count the calls of one kind only; with an errno value they fail as a
  // socket would: "read tcp <local>-><remote>: <cause>".
  ScriptedConn& failCall(int call, Error error) {
    call_failures_[call] = std::move(error);
    return *this;
  }
  ScriptedConn& failRead(int read, Error error) {
    read_failures_[read] = std::move(error);
    return *this;
  }
  ScriptedConn& failWrite(int write, Error error) {
    write_failures_[write] = std::move(error);
    return *this;
  }
  ScriptedConn& failRead(int read, int err) { return failRead(read, socketError("read", err)); }
  ScriptedConn& failWrite(int write, int err) {
    return failWrite(write, socketError("write", err));
  }
  // What reads return once the chunks are used up and no answer waits: end of stream (the
  // default), this error, or "nothing now" (a peer that stays open and silent).
  ScriptedConn& thenFail(Error error) {
    end_error_ = std::move(error);
    return *this;
  }
  ScriptedConn& thenStayOpen() {
    stay_open_ = true;
    return *this;
  }
  // Writes take at most this many bytes in all, then block for good (a peer that stopped reading).
  ScriptedConn& acceptOnly(std::size_t bytes) {
    write_room_ = bytes;
    return *this;
  }

  // More input later: queued, and the watcher hears of it later in this turn.
  void push(std::string chunk) {
    input(std::move(chunk));
    announce();
  }
  // The peer ends the stream now: peerClosed() says so at once, reads return what is queued and
  // then the end. The watcher hears of it later in this turn.
  void close() {
    closed_ = true;
    announce();
  }
  // Room for `bytes` more written bytes (a peer that reads again); the watcher hears of it later in
  // this turn.
  void acceptMore(std::size_t bytes) {
    write_room_ = bytes > SIZE_MAX - write_room_ ? SIZE_MAX : write_room_ + bytes;
    announce();
  }

  std::shared_ptr<const ConnRecord> record() const { return record_; }

  void setWatcher(net::ConnWatcher* watcher) override {
    watcher_ = watcher;
    if (watcher_ != nullptr) announce();
  }

  net::IoResult read(std::span<char> buf) override {
    if (auto failure = nextCallFails(read_failures_, ++record_->Reads)) return broken(*failure);
    if (chunks_.empty()) {
      if (end_error_ && !closed_ && answers_.empty()) return broken(*end_error_);
      if (!closed_ && (stay_open_ || !answers_.empty())) {
        return net::IoResult{0, true, false, std::nullopt};
      }
      closed_ = true;
      return net::IoResult{0, false, true, std::nullopt};
    }
    auto& chunk = chunks_.front();
    const std::size_t n = std::min(buf.size(), chunk.size());
    std::memcpy(buf.data(), chunk.data(), n);
    record_->ReadBytes += n;
    if (n == chunk.size()) {
      chunks_.pop_front();
    } else {
      chunk.erase(0, n);
    }
    // Like a socket, a read that fills less than asked says "drained for now": the watcher hears
    // again when there is more to read (the next chunk, or the end).
    if (n < buf.size() && (!chunks_.empty() || closed_ || (!stay_open_ && answers_.empty()))) {
      announce();
    }
    return net::IoResult{n, false, false, std::nullopt};
  }

  net::IoResult write(std::string_view bytes) override {
    const std::array<std::string_view, 1> parts{bytes};
    return writev(parts);
  }

  // One call, however many parts.
  net::IoResult writev(std::span<const std::string_view> parts) override {
    if (auto failure = nextCallFails(write_failures_, ++record_->WriteCalls)) {
      return broken(*failure);
    }
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    const std::size_t n = std::min(size, write_room_);
    if (n == 0 && size > 0) return net::IoResult{0, true, false, std::nullopt};
    write_room_ -= n;
    std::size_t left = n;
    for (const std::string_view part : parts) {
      const std::size_t take = std::min(left, part.size());
      record_->Written.append(part.substr(0, take));
      if (written_ && take > 0) written_(part.substr(0, take));
      left -= take;
    }
    releaseAnswers();
    return net::IoResult{n, false, false, std::nullopt};
  }

  void quickAck() override {}
  bool peerClosed() const override { return closed_; }
  // Plain TCP's rule: a close, or bytes nobody asked for.
  bool peekClosed() override {
    ++record_->Peeks;
    return closed_ || !chunks_.empty();
  }
  std::string_view alpn() const override { return {}; }
  const std::string& local() const override { return local_; }
  const std::string& remote() const override { return remote_; }

  // For a peer that answers what it reads (the HTTP/2 peer): `written` hears every byte that a
  // write accepts, right after it was accepted; nullptr stops it.
  void onWritten(std::function<void(std::string_view)> written) { written_ = std::move(written); }
  // The peer ends its side: once the queued chunks are read, reads return end of stream. The
  // watcher hears of it later in this turn.
  void endInput() {
    stay_open_ = false;
    announce();
  }
  void shutdown() override { record_->ShutDown = true; }

 private:
  struct Answer {
    std::size_t After = 0;
    std::vector<std::string> Chunks;
    bool ThenClose = false;
  };

  void announce() {
    if (loop_ == nullptr) return;
    loop_->defer(liveness_, [this] {
      if (watcher_ != nullptr) watcher_->onConnReady(EPOLLIN | EPOLLOUT);
    });
  }

  // The answers whose request has been written in full arrive, in order.
  void releaseAnswers() {
    bool arrived = false;
    while (!answers_.empty() && answers_.front().After <= record_->Written.size()) {
      for (std::string& chunk : answers_.front().Chunks) input(std::move(chunk));
      if (answers_.front().ThenClose) closed_ = true;
      answers_.pop_front();
      arrived = true;
    }
    if (arrived) announce();
  }

  Error socketError(std::string_view op, int err) const {
    return Error{std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + errnoText(err)};
  }

  static net::IoResult broken(const Error& error) { return net::IoResult{0, false, false, error}; }

  // Counts the call in both orders and returns the failure scripted for it, if any.
  std::optional<Error> nextCallFails(const std::map<int, Error>& of_kind, int nth_of_kind) {
    const int call = ++record_->Calls;
    if (const auto it = call_failures_.find(call); it != call_failures_.end()) return it->second;
    if (const auto it = of_kind.find(nth_of_kind); it != of_kind.end()) return it->second;
    return std::nullopt;
  }

  loop::EventLoop* loop_;
  net::ConnWatcher* watcher_ = nullptr;
  std::shared_ptr<ConnRecord> record_;
  std::deque<std::string> chunks_;
  std::deque<Answer> answers_;
  std::map<int, Error> call_failures_;
  std::map<int, Error> read_failures_;
  std::map<int, Error> write_failures_;
  std::optional<Error> end_error_;
  bool stay_open_ = false;
  bool closed_ = false;  // the peer ended the stream
  std::size_t write_room_ = SIZE_MAX;
  std::string local_ = "127.0.0.1:1";
  std::string remote_ = "127.0.0.1:2";
  std::function<void(std::string_view)> written_;
  loop::Liveness liveness_;
};

}  // namespace larkspur::testsupport
