// A Stream for tests: reads come from scripted chunks, writes are recorded, and the n-th read or
// write can be made to fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/stream.h"

namespace larkspur::net {

class ScriptedStream : public Stream {
 public:
  // Each read returns at most what is left of the current chunk; after the last chunk, reads
  // return 0 (the peer ended the stream).
  explicit ScriptedStream(std::vector<std::string> chunks = {})
      : chunks_(chunks.begin(), chunks.end()) {}

  // The n-th read or write (counted from 1; 0 = never) fails with `error`.
  void failRead(int n, Error error) {
    fail_read_ = n;
    read_error_ = std::move(error);
  }
  void failWrite(int n, Error error) {
    fail_write_ = n;
    write_error_ = std::move(error);
  }

  Result<std::size_t> read(std::span<char> buf) override {
    ++reads_;
    if (reads_ == fail_read_) return read_error_;
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty() || buf.empty()) return std::size_t{0};
    std::string& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    return n;
  }

  Result<void> writeAll(std::string_view bytes) override {
    ++writes_;
    if (writes_ == fail_write_) return write_error_;
    written_.append(bytes);
    return ok();
  }

  void setDeadline(Deadline deadline) override { deadline_ = deadline; }
  void close() override {
    closed_ = true;
    if (closed_flag_ != nullptr) *closed_flag_ = true;
  }
  // Also records close() in *flag, which outlives the stream when a driver destroys it.
  void reportCloseTo(bool* flag) { closed_flag_ = flag; }

  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }
  int reads() const { return reads_; }
  Deadline deadline() const { return deadline_; }

 private:
  std::deque<std::string> chunks_;
  std::string written_;
  int reads_ = 0;
  int writes_ = 0;
  int fail_read_ = 0;
  int fail_write_ = 0;
  Error read_error_;
  Error write_error_;
  bool closed_ = false;
  bool* closed_flag_ = nullptr;
  Deadline deadline_ = kNoDeadline;
};

}  // namespace larkspur::net
