// HTTP/1.1 response reading without I/O: the status line and header fields, interim (1xx)
// answers, and the body's framing (Content-Length, chunked with trailers, until close, none).
// One reader for every HTTP/1.x answer the client reads: replay and history responses, the
// WebSocket upgrade answer, and a proxy's answer to CONNECT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspur::h1 {

// The largest response head accepted: status line and header fields with their line ends.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{10} * 1024 * 1024;

struct Field {
  std::string Name;   // as sent
  std::string Value;  // surrounding blanks and tabs removed
};

struct ResponseHead {
  int Minor = 1;  // HTTP/1.<Minor>
  int Status = 0;
  std::string Reason;  // the status line's text after the code and one blank
  std::vector<Field> Fields;

  // The first value of a field, the name compared without letter case.
  std::optional<std::string_view> get(std::string_view name) const;
};

struct ParserOptions {
  std::size_t MaxHead = kMaxHeadBytes;
  bool HeadRequest = false;  // an answer to HEAD: no body, whatever the fields say
  // Stop at the final head and leave the rest to the caller (a WebSocket upgrade answer, a
  // CONNECT answer): feed() returns Done right after the head.
  bool HeadOnly = false;
};

class ResponseParser {
 public:
  explicit ResponseParser(ParserOptions options = {});
  // Starts over for the next response on the same connection.
  void reset(ParserOptions options);

  enum class Event {
    NeedMore,  // every byte given was consumed; feed more
    Head,      // head() is complete; interim() says whether it was a 1xx answer to read past
    Body,      // Data holds body bytes (chunk framing removed), a view into the input
    Done,      // the response ended; bytes after it were not consumed
  };
  struct Step {
    Event What = Event::NeedMore;
    std::size_t Consumed = 0;  // bytes of the input this step took
    std::string_view Data;
  };

  // Consumes a prefix of `in` up to the next event. Call again with the rest.
  Result<Step> feed(std::string_view in);
  // The peer ended the stream: ok when that ends a body read until close, otherwise the error
  // "unexpected EOF" (nothing of a head yet: "EOF").
  Result<void> finish();

  const ResponseHead& head() const { return head_; }
  bool interim() const;
  // Body length announced by Content-Length, when the body is framed by it.
  std::optional<std::uint64_t> contentLength() const { return content_length_; }
  bool chunked() const { return chunked_; }
  // After Done: whether the connection may carry the next request (HTTP/1.1 without
  // "Connection: close", HTTP/1.0 with "keep-alive", and a body not read until close).
  bool keepAlive() const;

 private:
  enum class State { StatusLine, Fields, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers,
                     UntilClose, Done };

  ParserOptions options_;
  State state_ = State::StatusLine;
  ResponseHead head_;
  std::string line_;  // a line split across inputs
  std::size_t head_bytes_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t left_ = 0;
  bool chunked_ = false;
  bool close_ = false;
};

}  // namespace larkspur::h1
