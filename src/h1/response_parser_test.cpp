/*
 * Feeds literal responses to ResponseParser and compares what a caller would see: head statuses,
 * body, framing, connection reuse, leftover bytes and error text. run() reduces one wire text to
 * an Outcome, and two tests share the table in cases(): one feeds each wire whole, the other cuts
 * it at each position and also feeds it byte by byte. kindOf() reduces a wire to its error kind
 * alone. Other tests step the parser by hand where the order of calls matters, such as reset()
 * after Done, startBody() with a head read by another parser, and finish() on an idle connection.
 */
#include "h1/response_parser.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::h1 {
namespace {

using namespace std::string_literals;
using Event = ResponseParser::Event;

// What a caller sees of one response: every head's status, the body, and how it ended.
struct Outcome {
  // Fields that a case does not name keep these defaults and are compared too. A case that names
  // only Error therefore also demands no statuses, an empty Body and KeepAlive false.
  std::vector<int> Statuses{};
  std::string Body{};
  std::string Framing{};  // "chunked", "length N", or empty
  bool KeepAlive = false;
  std::string Rest{};  // bytes after the response, left unconsumed
  std::string Error{};

  // Memberwise, so a field added to Outcome joins the comparison by itself; the printer below has
  // to be extended by hand.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this operator through the namespace of Outcome and uses it when a comparison
// fails. KeepAlive prints as 0 or 1.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{statuses";
  for (const int s : o.Statuses) os << ' ' << s;
  return os << ", body \"" << o.Body << "\", framing \"" << o.Framing << "\", keep-alive "
            << o.KeepAlive << ", rest \"" << o.Rest << "\", error \"" << o.Error << "\"}";
}

// Feeds `wire` as it might arrive, the first `first` bytes and then pieces of `piece` bytes, then
// ends the stream: the way the engine drives a parser.
Outcome run(std::string_view wire, ParserOptions options = {}, std::size_t first = SIZE_MAX,
            std::size_t piece = SIZE_MAX) {
  // One parser serves the whole wire without a reset, so interim heads and the final head pass
  // through the same state.
  ResponseParser parser(options);
  Outcome out;
  // With the default SIZE_MAX this is the whole wire and no further piece follows. With 0 the
  // first feed gets an empty input, which has to come back as NeedMore.
  std::size_t offset = std::min(first, wire.size());  // of the next piece
  std::string_view in = wire.substr(0, offset);
  // The bound turns a parser that stops consuming into a failure instead of a hang. It leaves room
  // for several steps per byte, since a byte fed alone can cause an event and then a NeedMore, and
  // the 16 covers very short wires, such as the empty one.
  for (std::size_t steps = 0; steps < 4 * wire.size() + 16; ++steps) {
    auto step = parser.feed(in);
    // Statuses and body gathered so far are dropped on an error. A lone "100 Continue" followed by
    // the end of the stream thus expects just "unexpected EOF", without 100 in Statuses.
    if (!step) return Outcome{.Error = step.error().Text};
    EXPECT_LE(step->Consumed, in.size());
    // An event can stop in the middle of a piece, so the unconsumed remainder is fed again before
    // a new piece is taken.
    in.remove_prefix(step->Consumed);
    switch (step->What) {
      case Event::Head:
        out.Statuses.push_back(parser.head().Status);
        break;
      case Event::Body:
        // Body steps promise at least one byte; an empty one would be a step without a result for
        // the caller.
        EXPECT_FALSE(step->Data.empty());
        out.Body.append(step->Data);
        break;
      case Event::NeedMore:
        // NeedMore means the whole piece was taken. Bytes left here would be lost, because the
        // next piece replaces `in`.
        EXPECT_TRUE(in.empty());
        if (offset < wire.size()) {
          in = wire.substr(offset, piece);
          // Advances by the size actually cut, not by `piece`: the last piece may be shorter, and
          // SIZE_MAX would overflow the offset.
          offset += in.size();
          // Continues the for loop, not the switch, so the new piece is fed before the end of the
          // stream is considered.
          continue;
        }
        // The wire is used up, so the stream ends here. finish() succeeds just for a body read
        // until close, and that response is then complete in the same way as one that reported
        // Done.
        if (auto end = parser.finish(); !end) return Outcome{.Error = end.error().Text};
        [[fallthrough]];
      case Event::Done:
        // Joins what is left of the current piece with the part of the wire not yet fed, so Rest
        // does not depend on where the wire was cut.
        out.Rest = std::string(in) + std::string(wire.substr(offset));
        out.KeepAlive = parser.keepAlive();
        if (parser.chunked()) out.Framing = "chunked";
        // Checked after chunked(), so a Content-Length that stayed set beside chunked framing
        // would overwrite the text. The row with "gzip, CHUNKED" and Content-Length 1 would then
        // show "length 1" and fail.
        if (parser.contentLength()) {
          out.Framing = "length " + std::to_string(*parser.contentLength());
        }
        return out;
    }
  }
  // Reached when the step bound runs out. ADD_FAILURE records the failure and lets the function
  // return, which a fatal assertion could not do in a function with a result.
  ADD_FAILURE() << "no progress";
  return out;
}

// One row of the table: the bytes sent, the Outcome wanted, and options that most rows leave at
// their defaults.
struct Case {
  std::string Wire;
  Outcome Want;
  ParserOptions Options = {};
};

// These helpers set one option each and leave the others at their defaults, so a row shows just
// the option it depends on.
ParserOptions headRequest() { return {.HeadRequest = true}; }
ParserOptions headOnly() { return {.HeadOnly = true}; }
ParserOptions maxHead(std::size_t n) { return {.MaxHead = n}; }

// Rows shared by the whole-wire test and the split test. The split test runs a row once per byte
// of its wire, so its cost grows with the square of the length; very long heads belong in a test
// of their own.
const std::vector<Case>& cases() {
  // Built on the first call and kept, so the returned reference stays valid. The rows with a limit
  // of 64 count bytes exactly: 17 for the status line, 3 for "X: ", 40 for the value and 4 for the
  // line ends make 64 and pass, while a 41st value byte fails. The last head of the interim row is
  // also 64 bytes long, so it passes only if the count restarts for each head. The size line of
  // 5000 x has no line end, so it must fail by length before the stream ends.
  static const std::vector<Case> kAll = {
      // Framing.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT",
       {.Statuses = {200},
        .Body = "hello",
        .Framing = "length 5",
        .KeepAlive = true,
        .Rest = "NEXT"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT",
       {.Statuses = {200}, .Framing = "length 0", .KeepAlive = true, .Rest = "NEXT"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3, 3\r\n\r\nabc",
       {.Statuses = {200}, .Body = "abc", .Framing = "length 3", .KeepAlive = true}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA \r\n0123456789\r\n0\r\nExpires: never\r\nX: y\r\n\r\nNEXT",
       {.Statuses = {200},
        .Body = "hello0123456789",
        .Framing = "chunked",
        .KeepAlive = true,
        .Rest = "NEXT"}},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: gzip, CHUNKED\nContent-Length: 1\n\n3\nabc\n0\n\nNEXT",
       {.Statuses = {200}, .Body = "abc", .Framing = "chunked", .KeepAlive = true, .Rest = "NEXT"}},
      {"HTTP/1.1 200 OK\r\n\r\nall of it\r\n\r\n",
       {.Statuses = {200}, .Body = "all of it\r\n\r\n"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nabcdef",
       {.Statuses = {200}, .Body = "abcdef"}},
      // Answers without a body.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nNEXT",
       {.Statuses = {204}, .KeepAlive = true, .Rest = "NEXT"}},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\nNEXT",
       {.Statuses = {304}, .KeepAlive = true, .Rest = "NEXT"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nNEXT",
       {.Statuses = {200}, .KeepAlive = true, .Rest = "NEXT"},
       headRequest()},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {.Statuses = {200}, .KeepAlive = true, .Rest = "hello"},
       headOnly()},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x00"s,
       {.Statuses = {101}, .Rest = "\x81\x00"s}},
      // Interim answers, each head limited on its own.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: 01234567890123456\r\n\r\nok",
       {.Statuses = {100, 103, 200}, .Body = "ok", .Framing = "length 2", .KeepAlive = true},
       maxHead(64)},
      // Connection reuse.
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", {.Statuses = {200}, .Framing = "length 0"}},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
       {.Statuses = {200}, .Framing = "length 0", .KeepAlive = true}},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade , CLOSE\r\nContent-Length: 0\r\n\r\n",
       {.Statuses = {200}, .Framing = "length 0"}},
      // Lenient status lines.
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       {.Statuses = {404}, .Framing = "length 0", .KeepAlive = true}},
      {"HTTP/1.1  503 \nContent-Length: 0\n\n",
       {.Statuses = {503}, .Framing = "length 0", .KeepAlive = true}},
      // The head limit is inclusive.
      {"HTTP/1.1 200 OK\r\nX: " + std::string(40, 'v') + "\r\n\r\n",
       {.Statuses = {200}},
       maxHead(64)},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(41, 'v') + "\r\n\r\n",
       {.Error = "response head larger than 64 bytes"},
       maxHead(64)},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70, 't') +
           "\r\n\r\n",
       {.Error = "response trailers larger than 64 bytes"},
       maxHead(64)},
      // The stream ends early.
      {"", {.Error = "EOF"}},
      {"HTTP/1.1 200 O", {.Error = "unexpected EOF"}},
      {"HTTP/1.1 100 Continue\r\n\r\n", {.Error = "unexpected EOF"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", {.Error = "unexpected EOF"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       {.Error = "unexpected EOF"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n",
       {.Error = "unexpected EOF"}},
      // Unreadable status lines.
      {"\r\n", {.Error = R"(malformed HTTP response "")"}},
      {"HTTP/1.1\r\n", {.Error = R"(malformed HTTP response "HTTP/1.1")"}},
      {"HTTP/2.0 200 OK\r\n", {.Error = R"(malformed HTTP version "HTTP/2.0")"}},
      {"\x16\x03\x01 x\r\n", {.Error = R"(malformed HTTP version "\x16\x03\x01")"}},
      {"HTTP/1.1 2OO OK\r\n", {.Error = R"(malformed HTTP status code "2OO")"}},
      {"HTTP/1.1 2000\r\n", {.Error = R"(malformed HTTP status code "2000")"}},
      {"HTTP/1.1 " + std::string(300, '9') + "\r\n",
       {.Error = "malformed HTTP status code \"" + std::string(256, '9') + "\"..."}},
      // Unreadable header lines.
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", {.Error = "malformed MIME header line: No colon"}},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       {.Error = "malformed MIME header line: Bad Name: x"}},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", {.Error = "malformed MIME header line: : x"}},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", {.Error = "malformed MIME header line:  folded"}},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", {.Error = "malformed MIME header line: X: a\rb"}},
      // Bad framing.
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {.Error = R"(bad Content-Length "-1")"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", {.Error = R"(bad Content-Length "")"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       {.Error = R"(bad Content-Length "9223372036854775808")"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       {.Error = R"(bad Content-Length "4")"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n",
       {.Error = R"(bad Content-Length "1, 2")"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {.Error = "bad chunk length"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       {.Error = "bad chunk length"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x'),
       {.Error = "bad chunk length"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       {.Error = "malformed chunked encoding"}},
  };
  return kAll;
}

TEST(ResponseParser, ReadsEveryFramingAndRefusesWhatItCannotRead) {
  for (const auto& c : cases()) {
    // The wire is added to the message because an Outcome alone does not tell which row failed.
    EXPECT_EQ(run(c.Wire, c.Options), c.Want) << c.Wire;
  }
}

TEST(ResponseParser, EverySplitGivesTheSameResult) {
  for (const auto& c : cases()) {
    // Both ends are included: cut 0 feeds an empty input first, and a cut at the full size feeds
    // the wire in one piece. In between, the cut falls inside line ends, names, numbers and chunk
    // data, where the parser has to carry state to the next feed.
    for (std::size_t cut = 0; cut <= c.Wire.size(); ++cut) {
      // ASSERT stops at the first bad cut; otherwise one fault could report a failure for nearly
      // each position.
      ASSERT_EQ(run(c.Wire, c.Options, cut), c.Want) << c.Wire << " cut at " << cut;
    }
    // A single cut crosses one boundary per run; one-byte pieces make each token arrive in parts,
    // including a CR apart from its LF.
    EXPECT_EQ(run(c.Wire, c.Options, 1, 1), c.Want) << c.Wire << " byte by byte";
  }
}

// Feeds `wire` whole, then ends the stream: the kind of the error that stopped the reader.
ErrorKind kindOf(std::string_view wire, ParserOptions options = {}) {
  // Reads like run() but keeps nothing except the kind, and feeds all remaining bytes each time.
  ResponseParser parser(options);
  for (std::size_t steps = 0; steps < wire.size() + 8; ++steps) {
    auto step = parser.feed(wire);
    if (!step) {
      // Fed the same bytes again, a failed parser must not start afresh on them. The kind is read
      // after this second failure, so repeating the error must keep it too.
      EXPECT_FALSE(parser.feed(wire)) << "a failed reader fails again";
      return parser.errorKind();
    }
    // A step that succeeds must leave the kind at None, so callers can rely on it at any point of
    // a response.
    EXPECT_EQ(parser.errorKind(), ErrorKind::None);
    wire.remove_prefix(step->Consumed);
    if (step->What == Event::Done) return parser.errorKind();
    // Nothing is left to feed, so only the end of the stream can decide. The empty wire gets here
    // on its first step and then receives Eof from finish().
    if (step->What == Event::NeedMore && wire.empty()) break;
  }
  if (!parser.finish()) return parser.errorKind();
  return ErrorKind::None;
}

TEST(ResponseParser, EveryErrorHasItsKind) {
  // This head is 47 bytes long and so passes the limit of 64 in the trailer row. The trailer line
  // there, 75 bytes with its line end, is what exceeds it.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string Wire;
    ErrorKind Want;
    ParserOptions Options = {};
  } table[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ErrorKind::None},
      {"HTTP/1.1\r\n", ErrorKind::StatusLine},
      {"HTTP/2.0 200 OK\r\n", ErrorKind::StatusLine},
      {"HTTP/1.1 2OO OK\r\n", ErrorKind::StatusLine},
      {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", ErrorKind::FieldLine},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", ErrorKind::FieldLine},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(60, 'v') + "\r\n\r\n",
       ErrorKind::HeadTooLarge,
       {.MaxHead = 64}},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ErrorKind::ContentLength},
      {chunked + "zz\r\n", ErrorKind::ChunkLength},
      {chunked + "3\r\nabcX", ErrorKind::ChunkedEncoding},
      {chunked + "0\r\nX: " + std::string(70, 't') + "\r\n\r\n",
       ErrorKind::TrailersTooLarge,
       {.MaxHead = 64}},
      {"", ErrorKind::Eof},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", ErrorKind::UnexpectedEof},
  };
  for (const auto& c : table) {
    // Printing the wire identifies the row, as the rows carry no name.
    EXPECT_EQ(kindOf(c.Wire, c.Options), c.Want) << c.Wire;
  }
  // The kind belongs to the response that failed: the next one starts without it.
  ResponseParser parser;
  ASSERT_FALSE(parser.feed("HTTP/2.0 200 OK\r\n"));
  // reset() has to clear both the failed state and the kind, or the next response would begin with
  // the old error.
  parser.reset({});
  EXPECT_EQ(parser.errorKind(), ErrorKind::None);
  // The head is built by hand, so startBody() meets its unreadable framing without any feed()
  // before it and must set the kind by itself.
  ResponseHead unreadable;
  unreadable.Status = 200;
  unreadable.Fields.push_back({"Content-Length", "x"});
  ASSERT_FALSE(parser.startBody(unreadable));
  EXPECT_EQ(parser.errorKind(), ErrorKind::ContentLength);
}

TEST(ResponseParser, KeepsFieldsAndReason) {
  ResponseParser parser;
  // The fields cover a repeated name in other letter case, blanks and tabs around a value, a
  // folded line and an empty value. The whole head arrives in one input, so the first step must
  // already report it.
  auto step = parser.feed(
      "HTTP/1.0 200  Fine, thanks\r\nX-A:  one \t\r\nx-a:two\r\nX-Fold: a\r\n \t b \r\n"
      "Empty:\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(step) << step.error().Text;
  ASSERT_EQ(step->What, Event::Head);
  // A reference into the parser, not a copy: a later feed() or reset() may change what it shows.
  const ResponseHead& head = parser.head();
  EXPECT_EQ(head.Minor, 0);
  EXPECT_EQ(head.Status, 200);
  // Only one of the two blanks after the code is the separator; the second stays part of the
  // reason.
  EXPECT_EQ(head.Reason, " Fine, thanks");
  // Six lines follow the status line, but the folded one joins X-Fold and leaves five fields.
  ASSERT_EQ(head.Fields.size(), 5U);
  EXPECT_EQ(head.Fields[1].Name, "x-a");
  EXPECT_EQ(head.Fields[1].Value, "two");
  // Both X-A and x-a match without letter case, and the first in order wins, so the answer is
  // "one" and not "two".
  EXPECT_EQ(head.get("X-A"), "one");
  // The fold's own blanks and tabs are stripped before joining: "a" and " \t b " give "a b".
  EXPECT_EQ(head.get("x-fold"), "a b");
  // An empty value is still a value. Callers can tell a field sent empty from one not sent, which
  // yields nullopt on the next line.
  EXPECT_EQ(head.get("EMPTY"), "");
  EXPECT_EQ(head.get("Missing"), std::nullopt);
}

TEST(ResponseParser, ReadsResponsesOneAfterAnotherOnAConnection) {
  const std::string_view wire =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n";
  ResponseParser parser;
  std::string_view in = wire;
  std::string bodies;
  std::vector<int> statuses;
  // Counts Done events, not heads: the 100 answer adds a status but does not end a response, so
  // two responses give three statuses.
  for (int responses = 0; responses < 2;) {
    auto step = parser.feed(in);
    ASSERT_TRUE(step) << step.error().Text;
    in.remove_prefix(step->Consumed);
    if (step->What == Event::Head) statuses.push_back(parser.head().Status);
    if (step->What == Event::Body) bodies.append(step->Data);
    if (step->What == Event::Done) {
      // Has to be asked before reset(), which discards what the Connection fields and the framing
      // said.
      ASSERT_TRUE(parser.keepAlive());
      // Done repeats until a reset. Without this call the next feed would consume nothing, report
      // Done again and end the loop with the second response unread.
      parser.reset({});
      ++responses;
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{100, 200, 200}));
  EXPECT_EQ(bodies, "ab");
  EXPECT_TRUE(in.empty());
  // The peer closes the idle connection: nothing of a new response arrived.
  auto end = parser.finish();
  ASSERT_FALSE(end);
  // The plain "EOF" depends on the reset after the last Done, which forgets that bytes were seen.
  // Callers can thus tell an idle connection closing from a response cut short.
  EXPECT_EQ(end.error().Text, "EOF");
}

TEST(ResponseParser, ReadsTheBodyOfAHeadReadAlone) {
  const std::string_view wire =
      "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nno!\r\n0\r\n\r\n";
  ResponseParser parser({.HeadOnly = true});
  auto head = parser.feed(wire);
  ASSERT_TRUE(head && head->What == Event::Head);
  // HeadOnly ends the response at the head although it announces a chunked body; the body bytes
  // are offered here and must stay unconsumed.
  auto done = parser.feed(wire.substr(head->Consumed));
  ASSERT_TRUE(done && done->What == Event::Done && done->Consumed == 0);

  ResponseParser body;
  // startBody() takes the head by value, so the first parser keeps its own copy. The second parser
  // has default options, since HeadOnly would suppress the body here as well.
  ASSERT_TRUE(body.startBody(parser.head()));
  auto step = body.feed(wire.substr(head->Consumed));
  ASSERT_TRUE(step && step->What == Event::Body);
  EXPECT_EQ(step->Data, "no!");
  // Consumed counts chunk framing as well as data, so adding it up gives the right place in the
  // wire, while Data.size() would not.
  auto end = body.feed(wire.substr(head->Consumed + step->Consumed));
  ASSERT_TRUE(end && end->What == Event::Done);
  // The 13 bytes after the head are all taken, including the zero chunk and the blank line after
  // it; a leftover would be read as the start of the next response.
  EXPECT_EQ(head->Consumed + step->Consumed + end->Consumed, wire.size());

  // The same parser is used again after Done without a reset. A 1xx head frames no body, so the
  // byte offered next is not read as data.
  ResponseHead interim;
  interim.Status = 100;
  ASSERT_TRUE(body.startBody(interim));
  EXPECT_EQ(body.feed("x")->What, Event::Done);
  ResponseHead unreadable;
  unreadable.Status = 200;
  unreadable.Fields.push_back({"Content-Length", "x"});
  auto bad = body.startBody(unreadable);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text, R"(bad Content-Length "x")");
}

TEST(ResponseParser, HeadLimitIsTheClientSetting) {
  // Builds a head of exactly `size` bytes: 24 for the status line and the field name, 4 for the
  // line ends, the rest value. A `size` below 28 would wrap around in the subtraction.
  const auto head_of = [](std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
    head.append(size - head.size() - 4, 'b').append("\r\n\r\n");
    return head;
  };
  const std::string fits = head_of(std::size_t{9} * 1024 * 1024);
  // Once whole and once in single bytes. The second run makes over nine million feeds for one
  // field line, so work per feed that grew with the line's length would show as a very slow test.
  for (const std::size_t piece : {fits.size(), std::size_t{1}}) {
    const Outcome got = run(fits, {}, piece, piece);
    // Compares single fields because the rest of the Outcome, such as its framing, is not the
    // point here.
    EXPECT_EQ(got.Statuses, std::vector<int>{200});
    EXPECT_EQ(got.Error, "");
  }
  const std::string too_big = head_of(std::size_t{11} * 1024 * 1024);
  EXPECT_EQ(run(too_big).Error, "response head larger than 10485760 bytes");
  // The limit is inclusive: 10485760 bytes pass, and one byte more fails.
  EXPECT_EQ(run(head_of(kMaxHeadBytes)).Error, "");
  EXPECT_EQ(run(head_of(kMaxHeadBytes + 1)).Error, "response head larger than 10485760 bytes");
}

}  // namespace
}  // namespace larkspur::h1
