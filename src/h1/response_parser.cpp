#include "h1/response_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"

namespace larkspur::h1 {
namespace {

// Error texts show at most this much of the offending text.
constexpr std::size_t kMaxShown = 256;
// A chunk size line with its extensions; real servers send a few bytes.
constexpr std::size_t kMaxChunkLine = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Field values may hold any byte but the controls other than tab.
bool validValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as controls without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string_view trimBlanks(std::string_view s) { return trimAscii(s, kHttpBlanks); }

// Cuts before quoting, so the limit counts input bytes and the dots stand outside the quotes.
std::string quoted(std::string_view text) {
  if (text.size() <= kMaxShown) return quote(text);
  return quote(text.substr(0, kMaxShown)) + "...";
}

std::string shown(std::string_view text) {
  if (text.size() <= kMaxShown) return std::string(text);
  return std::string(text.substr(0, kMaxShown)) + "...";
}

// A decimal Content-Length that fits a signed 64-bit count.
std::optional<std::uint64_t> parseLength(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which still fits 64 unsigned bits, so the
  // loop can't wrap and the signed limit can be checked afterwards. Leading zeros count towards
  // the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value;
}

void clearHead(ResponseHead& head) {
  head.Minor = 1;
  head.Status = 0;
  head.Reason.clear();
  head.Fields.clear();
}

// Where the line that starts at `pos` ends (one past its LF), or npos when `in` has no LF there.
std::size_t lineEnd(std::string_view in, std::size_t pos) {
  // `pos` must not exceed the size of `in`, or the length would wrap. For "ab\ncd", position 0
  // gives 3 and position 3 gives npos.
  const void* nl = std::memchr(in.data() + pos, '\n', in.size() - pos);
  if (nl == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
}

}  // namespace

ResponseParser::ResponseParser(ParserOptions options) : options_(options) {}

void ResponseParser::reset(ParserOptions options) {
  // Buffers keep their capacity for the next response on the connection.
  options_ = options;
  state_ = State::StatusLine;
  recycleHead();
  line_.clear();
  head_bytes_ = 0;
  content_length_.reset();
  left_ = 0;
  chunked_ = false;
  close_ = false;
  keep_alive_token_ = false;
  until_close_ = false;
  head_pending_ = false;
  seen_bytes_ = false;
  cr_seen_ = false;
  trailer_line_cr_ = false;
  trailer_line_ = 0;
  error_.clear();
  error_kind_ = ErrorKind::None;
}

// 101 is left out because it is a final answer: no further HTTP response follows it.
bool ResponseParser::interim() const {
  return head_.Status >= 100 && head_.Status < 200 && head_.Status != 101;
}

// HTTP/1.1 persists unless told to close, while HTTP/1.0 needs the keep-alive token; close wins
// when both are given. The answer means something only after the head has ended, since endHead()
// and chooseFraming() set these flags.
bool ResponseParser::keepAlive() const {
  if (state_ == State::Failed || until_close_ || close_ || head_.Status == 101) return false;
  return head_.Minor >= 1 || keep_alive_token_;
}

Error ResponseParser::failWith(ErrorKind kind, std::string text) {
  state_ = State::Failed;
  error_kind_ = kind;
  error_ = text;
  return Error{std::move(text)};
}

Result<ResponseParser::Step> ResponseParser::feed(std::string_view in) {
  // Empty input doesn't count, which lets finish() tell a connection that closed without a reply
  // from one cut short.
  if (!in.empty()) seen_bytes_ = true;
  switch (state_) {
    case State::StatusLine:
    case State::Fields:
      return feedHead(in);
    case State::Body: {
      if (in.empty()) return Step{};
      // Taking the minimum in 64 bits keeps the cast lossless. With 10 bytes left and 4 given, 4
      // are taken and 6 remain; the data is a view into `in`, not a copy.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
      left_ -= n;
      if (left_ == 0) state_ = State::Done;
      return Step{Event::Body, n, in.substr(0, n)};
    }
    case State::UntilClose:
      if (in.empty()) return Step{};
      return Step{Event::Body, in.size(), in};
    case State::ChunkSize:
    case State::ChunkData:
    case State::ChunkDataEnd:
    case State::Trailers:
      return feedChunked(in);
    case State::Done:
      // Takes no bytes, so whatever follows the response stays with the caller.
      return Step{Event::Done, 0, {}};
    case State::Failed:
      break;
  }
  return Error{error_};
}

Result<void> ResponseParser::startBody(ResponseHead head) {
  // HeadOnly is deliberately not carried over, as endHead() would stop at the head again. The
  // reset also has to precede the move, because it clears head_.
  reset({.MaxHead = options_.MaxHead, .HeadRequest = options_.HeadRequest});
  head_ = std::move(head);
  seen_bytes_ = true;
  if (interim()) {
    state_ = State::Done;
    return ok();
  }
  return endHead();
}

Result<void> ResponseParser::finish() {
  switch (state_) {
    case State::Failed:
      return Error{error_};
    case State::Done:
      return ok();
    case State::UntilClose:
      state_ = State::Done;
      return ok();
    case State::StatusLine:
      if (!seen_bytes_) {
        error_kind_ = ErrorKind::Eof;
        return fail("EOF");
      }
      break;
    default:
      break;
  }
  error_kind_ = ErrorKind::UnexpectedEof;
  return fail("unexpected EOF");
}

void ResponseParser::recycleHead() {
  for (HeaderField& field : head_.Fields) spare_fields_.push_back(std::move(field));
  clearHead(head_);
}

Result<ResponseParser::Step> ResponseParser::feedHead(std::string_view in) {
  if (head_pending_) {
    recycleHead();
    head_pending_ = false;
  }
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t end = lineEnd(in, pos);
    const std::size_t n = (end == std::string_view::npos ? in.size() : end) - pos;
    if (n > options_.MaxHead - head_bytes_) {
      return failWith(ErrorKind::HeadTooLarge,
                      "response head larger than " + std::to_string(options_.MaxHead) + " bytes");
    }
    head_bytes_ += n;
    if (end == std::string_view::npos) {
      line_.append(in.substr(pos));
      return Step{Event::NeedMore, in.size(), {}};
    }
    const std::string_view line = joinLine(in.substr(pos, n - 1));
    pos = end;
    const bool head_ends = state_ == State::Fields && line.empty();
    Result<void> taken = state_ == State::StatusLine ? takeStatusLine(line)
                         : head_ends                 ? endHead()
                                                     : takeFieldLine(line);
    line_.clear();
    if (!taken) return taken.error();
    if (head_ends) return Step{Event::Head, pos, {}};
  }
  return Step{Event::NeedMore, pos, {}};
}

Result<void> ResponseParser::takeStatusLine(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos)
    return failWith(ErrorKind::StatusLine, "malformed HTTP response " + quoted(line));
  const auto version = line.substr(0, blank);
  auto rest = line.substr(blank + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || !isDigit(version[7])) {
    return failWith(ErrorKind::StatusLine, "malformed HTTP version " + quoted(version));
  }
  const auto code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit)) {
    return failWith(ErrorKind::StatusLine, "malformed HTTP status code " + quoted(code));
  }
  head_.Minor = version[7] - '0';
  head_.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head_.Reason.assign(rest.size() > 4 ? rest.substr(4) : std::string_view());
  state_ = State::Fields;
  return ok();
}

Result<void> ResponseParser::takeFieldLine(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the value of the field before it.
    const auto more = trimBlanks(line);
    if (head_.Fields.empty() || !validValue(more)) {
      return failWith(ErrorKind::FieldLine, std::string(kFieldLineError) + shown(line));
    }
    auto& value = head_.Fields.back().Value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return ok();
  }
  const auto colon = line.find(':');
  const auto name = line.substr(0, colon);
  const auto value =
      colon == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(colon + 1));
  if (colon == std::string_view::npos || !isToken(name) || !validValue(value)) {
    return failWith(ErrorKind::FieldLine, std::string(kFieldLineError) + shown(line));
  }
  if (spare_fields_.empty()) {
    head_.Fields.push_back(HeaderField{std::string(name), std::string(value)});
  } else {
    head_.Fields.push_back(std::move(spare_fields_.back()));
    spare_fields_.pop_back();
    head_.Fields.back().Name.assign(name);
    head_.Fields.back().Value.assign(value);
  }
  return ok();
}

// Returns a view of `rest` or of line_, valid until either changes. The CR may have come with an
// earlier piece: "abc\r" followed by "\n" still yields "abc".
std::string_view ResponseParser::joinLine(std::string_view rest) {
  std::string_view line = rest;
  if (!line_.empty()) {
    line_.append(rest);
    line = line_;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Result<void> ResponseParser::endHead() {
  head_bytes_ = 0;
  if (interim()) {
    state_ = State::StatusLine;
    head_pending_ = true;
    return ok();
  }
  // Read before the bodiless cases return, so that keepAlive() is right for them too.
  for (const auto& field : head_.Fields) {
    if (!equalFoldAscii(field.Name, "Connection")) continue;
    forEachListElement(field.Value, [&](std::string_view token) {
      close_ |= equalFoldAscii(token, "close");
      keep_alive_token_ |= equalFoldAscii(token, "keep-alive");
    });
  }
  const int status = head_.Status;
  if (options_.HeadOnly || options_.HeadRequest || status == 101 || status == 204 ||
      status == 304) {
    state_ = State::Done;
    return ok();
  }
  return chooseFraming();
}

Result<void> ResponseParser::chooseFraming() {
  bool has_coding = false;
  std::string_view last_coding;
  for (const auto& field : head_.Fields) {
    if (!equalFoldAscii(field.Name, "Transfer-Encoding")) continue;
    forEachListElement(field.Value, [&](std::string_view coding) {
      if (coding.empty()) return;
      has_coding = true;
      last_coding = coding;
    });
  }
  if (has_coding) {
    // A body whose last coding is not chunked has no framing of its own: it runs until close.
    chunked_ = equalFoldAscii(last_coding, "chunked");
    until_close_ = !chunked_;
    state_ = chunked_ ? State::ChunkSize : State::UntilClose;
    return ok();
  }
  for (const auto& field : head_.Fields) {
    if (!equalFoldAscii(field.Name, "Content-Length")) continue;
    bool bad = false;
    forEachListElement(field.Value, [&](std::string_view text) {
      const auto length = parseLength(text);
      bad |= !length || (content_length_ && *content_length_ != *length);
      if (length) content_length_ = length;
    });
    if (bad) return failWith(ErrorKind::ContentLength, "bad Content-Length " + quoted(field.Value));
  }
  if (content_length_) {
    left_ = *content_length_;
    state_ = left_ == 0 ? State::Done : State::Body;
    return ok();
  }
  until_close_ = true;
  state_ = State::UntilClose;
  return ok();
}

// Moves from size to data to line end and back, until a zero size leads to the trailers. Each call
// stops at the first data: "5\r\nhello\r\n0\r\n\r\n" gives "hello" after 8 bytes, and Done after 7
// more.
Result<ResponseParser::Step> ResponseParser::feedChunked(std::string_view in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    if (state_ == State::ChunkData) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - pos));
      const auto data = in.substr(pos, n);
      left_ -= n;
      pos += n;
      if (left_ == 0) {
        state_ = State::ChunkDataEnd;
        cr_seen_ = false;
      }
      return Step{Event::Body, pos, data};
    }
    Result<void> taken = state_ == State::ChunkDataEnd ? takeDataEnd(in[pos++])
                         : state_ == State::ChunkSize  ? takeChunkLine(in, pos)
                                                       : takeTrailers(in, pos);
    if (!taken) return taken.error();
    if (state_ == State::Done) return Step{Event::Done, pos, {}};
  }
  return Step{Event::NeedMore, pos, {}};
}

Result<void> ResponseParser::takeDataEnd(char c) {
  if (c == '\r' && !cr_seen_) {
    cr_seen_ = true;
  } else if (c == '\n') {
    state_ = State::ChunkSize;
  } else {
    return failWith(ErrorKind::ChunkedEncoding, "malformed chunked encoding");
  }
  return ok();
}

Result<void> ResponseParser::takeChunkLine(std::string_view in, std::size_t& pos) {
  const std::size_t end = lineEnd(in, pos);
  const std::size_t n = (end == std::string_view::npos ? in.size() : end) - pos;
  if (line_.size() + n > kMaxChunkLine) return failWith(ErrorKind::ChunkLength, "bad chunk length");
  if (end == std::string_view::npos) {
    line_.append(in.substr(pos));
    pos = in.size();
    return ok();
  }
  const std::string_view line = joinLine(in.substr(pos, n - 1));
  pos = end;
  auto taken = takeChunkSize(line);
  line_.clear();
  return taken;
}

Result<void> ResponseParser::takeTrailers(std::string_view in, std::size_t& pos) {
  // Trailer lines are dropped unread: only their size and the empty line that ends them matter.
  const std::size_t end = lineEnd(in, pos);
  const std::size_t n = (end == std::string_view::npos ? in.size() : end) - pos;
  if (n > options_.MaxHead - head_bytes_) {
    return failWith(ErrorKind::TrailersTooLarge,
                    "response trailers larger than " + std::to_string(options_.MaxHead) + " bytes");
  }
  head_bytes_ += n;
  const auto piece = in.substr(pos, end == std::string_view::npos ? n : n - 1);
  const std::size_t total = trailer_line_ + piece.size();
  const bool lone_cr = total == 1 && (trailer_line_ == 1 ? trailer_line_cr_ : piece[0] == '\r');
  pos += n;
  if (end == std::string_view::npos) {
    trailer_line_ = total;
    trailer_line_cr_ = lone_cr;
    return ok();
  }
  trailer_line_ = 0;
  trailer_line_cr_ = false;
  if (total == 0 || lone_cr) state_ = State::Done;
  return ok();
}

Result<void> ResponseParser::takeChunkSize(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const int v = hexValue(line[digits]);
    if (v < 0) break;
    if ((size >> 60) != 0) return failWith(ErrorKind::ChunkLength, "bad chunk length");
    size = size * 16 + static_cast<std::uint64_t>(v);
  }
  // Extensions after ";" are ignored; some servers pad the size with blanks.
  const auto rest = trimBlanks(line.substr(digits));
  if (digits == 0 || (!rest.empty() && rest.front() != ';'))
    return failWith(ErrorKind::ChunkLength, "bad chunk length");
  if (size == 0) {
    state_ = State::Trailers;
    head_bytes_ = 0;
    trailer_line_ = 0;
    trailer_line_cr_ = false;
  } else {
    left_ = size;
    state_ = State::ChunkData;
  }
  return ok();
}

}  // namespace larkspur::h1
