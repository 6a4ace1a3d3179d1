// A scripted net::Stream for driver tests: reads return the queued input chunks, writes are
// recorded, and any single call can be made to fail. What the stream saw stays readable through a
// shared record after the driver has dropped the stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/stream.h"

namespace larkspur::testsupport {

// Everything the code under test did to a ScriptedStream.
struct StreamRecord {
  std::string Written;                   // every byte passed to writeAll, in order
  std::vector<std::string> Writes;       // the same, one entry per successful writeAll
  std::vector<net::Deadline> Deadlines;  // every setDeadline argument, in order
  int Calls = 0;                         // read and writeAll calls so far, failed ones included
  int Reads = 0;                         // read calls so far, failed ones included
  int WriteCalls = 0;                    // writeAll calls so far, failed ones included
  int CloseCalls = 0;
  bool closed() const { return CloseCalls > 0; }
};

class ScriptedStream : public net::Stream {
 public:
  // Queues each chunk as input() does.
  explicit ScriptedStream(std::vector<std::string> chunks = {})
      : record_(std::make_shared<StreamRecord>()) {
    for (std::string& chunk : chunks) input(std::move(chunk));
  }

  // Queues one chunk: a read returns bytes from one chunk only, at most the caller's buffer size.
  ScriptedStream& input(std::string chunk) {
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    return *this;
  }
  // Queues `bytes` split into chunks of `size` bytes (the last one shorter).
  ScriptedStream& inputInPieces(std::string_view bytes, std::size_t size) {
    for (std::size_t at = 0; at < bytes.size(); at += size)
      input(std::string(bytes.substr(at, size)));
    return *this;
  }
  // The `call`-th read or writeAll (counting from 1, both kinds together) fails with `error` and
  // has no other effect. failRead and failWrite count the calls of one kind only.
  ScriptedStream& failCall(int call, Error error) {
    call_failures_[call] = std::move(error);
    return *this;
  }
  ScriptedStream& failRead(int read, Error error) {
    read_failures_[read] = std::move(error);
    return *this;
  }
  ScriptedStream& failWrite(int write, Error error) {
    write_failures_[write] = std::move(error);
    return *this;
  }
  // What reads return once the chunks are used up: end of stream (the default), or this error,
  // which stands for a peer that stays silent until a deadline passes.
  ScriptedStream& thenFail(Error error) {
    end_error_ = std::move(error);
    return *this;
  }

  std::shared_ptr<const StreamRecord> record() const { return record_; }

  Result<std::size_t> read(std::span<char> buf) override {
    if (auto failure = nextCallFails(read_failures_, ++record_->Reads)) return *failure;
    if (record_->closed()) return fail("use of closed network connection");
    if (chunks_.empty()) {
      if (end_error_) return *end_error_;
      return std::size_t{0};
    }
    auto& chunk = chunks_.front();
    const std::size_t n = std::min(buf.size(), chunk.size());
    std::memcpy(buf.data(), chunk.data(), n);
    if (n == chunk.size()) {
      chunks_.pop_front();
    } else {
      chunk.erase(0, n);
    }
    return n;
  }

  Result<void> writeAll(std::string_view bytes) override {
    if (auto failure = nextCallFails(write_failures_, ++record_->WriteCalls)) return *failure;
    if (record_->closed()) return fail("use of closed network connection");
    record_->Written.append(bytes);
    record_->Writes.emplace_back(bytes);
    return ok();
  }

  void setDeadline(net::Deadline deadline) override { record_->Deadlines.push_back(deadline); }

  void close() override { ++record_->CloseCalls; }

 private:
  // Counts the call in both orders and returns the failure scripted for it, if any.
  std::optional<Error> nextCallFails(const std::map<int, Error>& of_kind, int nth_of_kind) {
    const int call = ++record_->Calls;
    if (const auto it = call_failures_.find(call); it != call_failures_.end()) return it->second;
    if (const auto it = of_kind.find(nth_of_kind); it != of_kind.end()) return it->second;
    return std::nullopt;
  }

  std::shared_ptr<StreamRecord> record_;
  std::deque<std::string> chunks_;
  std::map<int, Error> call_failures_;
  std::map<int, Error> read_failures_;
  std::map<int, Error> write_failures_;
  std::optional<Error> end_error_;
};

}  // namespace larkspur::testsupport
