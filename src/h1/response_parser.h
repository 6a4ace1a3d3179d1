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

#include "base/headers.h"
#include "base/result.h"

namespace larkspur::h1 {

// The largest response head accepted: status line and header fields with their line ends.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{10} * 1024 * 1024;

// What made the reader fail, for callers that answer some failures their own way (a proxy's
// CONNECT answer, the upgrade answer); the error's text is what people read.
enum class ErrorKind {
  None,              // no failure
  StatusLine,        // malformed HTTP response, version or status code
  FieldLine,         // malformed MIME header line
  HeadTooLarge,      // response head larger than the limit
  ContentLength,     // bad Content-Length
  ChunkLength,       // bad chunk length
  ChunkedEncoding,   // malformed chunked encoding
  TrailersTooLarge,  // response trailers larger than the limit
  Eof,               // the stream ended before any byte of a head
  UnexpectedEof,     // the stream ended inside a response
};

// How a FieldLine error's text begins; the offending line follows.
inline constexpr std::string_view kFieldLineError = "malformed MIME header line: ";

struct ResponseHead {
  int Minor = 1;  // HTTP/1.<Minor>
  int Status = 0;
  std::string Reason;   // the status line's text after the code and one blank
  HeaderFields Fields;  // names as sent, values without surrounding blanks and tabs

  // The first value of a field, the name compared without letter case.
  std::optional<std::string_view> get(std::string_view name) const {
    return firstValue(Fields, name);
  }
  // The values of every field named `name` (letter case ignored), in order.
  std::vector<std::string_view> values(std::string_view name) const {
    return allValues(Fields, name);
  }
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
  //
  // Every head, interim or final, is reported as Head. After an interim head the next call starts
  // on a new head. After the final head the body follows as Body steps (each with at least one
  // byte), then Done; a response without a body (HEAD, 1xx, 204, 304, Content-Length 0, or
  // HeadOnly) goes straight to Done on the next call, consuming nothing. Done repeats once reached.
  // Folded header lines are joined to the field before them with one blank. Framing: a
  // Transfer-Encoding whose last coding is chunked means chunked (trailers read and dropped); any
  // other Transfer-Encoding means until close, whatever Content-Length says; Content-Length may
  // repeat, as fields or as a list, when every value agrees.
  //
  // Errors (the parser stays failed and repeats the error):
  //   malformed HTTP response "<status line>"   no blank after the version
  //   malformed HTTP version "<version>"        not HTTP/1.<digit>
  //   malformed HTTP status code "<code>"       not three digits
  //   malformed MIME header line: <line>        no colon, a bad field name, a control byte in a
  //                                             value, or a folded line before any field
  //   response head larger than <MaxHead> bytes
  //   bad Content-Length "<value>"              not a decimal below 2^63, or values that differ
  //   bad chunk length                          not hex, too large, or an over-long size line
  //   malformed chunked encoding                no line end right after a chunk's data
  //   response trailers larger than <MaxHead> bytes
  // Quoted texts use Go's %q escapes; quoted and shown texts are cut to their first 256 bytes
  // (then "...").
  Result<Step> feed(std::string_view in);
  // Continues as if `head` had just been read as the final head: the body it frames follows (none
  // for 1xx). For an answer whose head was read with HeadOnly and whose body is wanted after all,
  // such as a refused WebSocket upgrade. Fails like feed() when the head's framing is unreadable.
  Result<void> startBody(ResponseHead head);
  // The peer ended the stream: ok when that ends a body read until close, otherwise the error
  // "unexpected EOF" (nothing of a head yet: "EOF"). After a failed feed, that feed's error.
  Result<void> finish();
  // The kind of the last error feed(), startBody() or finish() gave since the last reset; None
  // when there was none.
  ErrorKind errorKind() const { return error_kind_; }

  const ResponseHead& head() const { return head_; }
  bool interim() const;
  // Body length announced by Content-Length, when the body is framed by it.
  std::optional<std::uint64_t> contentLength() const { return content_length_; }
  bool chunked() const { return chunked_; }
  // After Done: whether the connection may carry the next request (HTTP/1.1 without
  // "Connection: close", HTTP/1.0 with "keep-alive", and a body not read until close).
  bool keepAlive() const;

 private:
  enum class State {
    StatusLine,
    Fields,
    Body,
    ChunkSize,
    ChunkData,
    ChunkDataEnd,
    Trailers,
    UntilClose,
    Done,
    Failed
  };

  Result<Step> feedHead(std::string_view in);
  Result<Step> feedChunked(std::string_view in);
  Result<void> takeStatusLine(std::string_view line);
  Result<void> takeFieldLine(std::string_view line);
  std::string_view joinLine(std::string_view rest);
  Result<void> endHead();
  Result<void> chooseFraming();
  Result<void> takeDataEnd(char c);
  Result<void> takeChunkLine(std::string_view in, std::size_t& pos);
  Result<void> takeTrailers(std::string_view in, std::size_t& pos);
  Result<void> takeChunkSize(std::string_view line);
  Error failWith(ErrorKind kind, std::string text);

  ParserOptions options_;
  State state_ = State::StatusLine;
  // Empties the head, keeping its fields' memory for the next one.
  void recycleHead();

  ResponseHead head_;
  // Fields of earlier heads, kept with their strings' memory: on a kept-alive connection the
  // next answer's fields are copied into them, so a steady stream of answers allocates nothing.
  HeaderFields spare_fields_;
  std::string line_;            // a line split across inputs
  std::size_t head_bytes_ = 0;  // of the head being read, or of the trailers
  std::optional<std::uint64_t> content_length_;
  std::uint64_t left_ = 0;  // of the Content-Length body, or of the current chunk
  bool chunked_ = false;
  bool close_ = false;             // "Connection: close"
  bool keep_alive_token_ = false;  // "Connection: keep-alive"
  bool until_close_ = false;
  bool head_pending_ = false;     // an interim head was reported; the next feed starts anew
  bool seen_bytes_ = false;       // any byte since reset, for "EOF" versus "unexpected EOF"
  bool cr_seen_ = false;          // after a chunk's data: a CR came, an LF must follow
  bool trailer_line_cr_ = false;  // the current trailer line so far is a lone CR
  std::size_t trailer_line_ = 0;  // bytes of the current trailer line so far
  std::string error_;
  ErrorKind error_kind_ = ErrorKind::None;
};

}  // namespace larkspur::h1
