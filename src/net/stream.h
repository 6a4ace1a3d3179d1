// The byte-stream seam between protocol drivers and the network: TCP, TLS, or a test double.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace larkspur::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte, up to buf.size(); 0 means the peer ended the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // Writes every byte or fails (MSG_NOSIGNAL underneath: a closed peer is an error, not a signal).
  virtual Result<void> writeAll(std::string_view bytes) = 0;
  // Applies to later reads and writes; kNoDeadline lifts it. A passed deadline fails with a
  // time-out error ("i/o timeout").
  virtual void setDeadline(Deadline deadline) = 0;
  // Closes the underlying connection at once. Idempotent.
  virtual void close() = 0;
};

}  // namespace larkspur::net
