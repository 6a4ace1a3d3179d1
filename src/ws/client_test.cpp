#include "ws/client.h"

#include <string>

#include <gtest/gtest.h>

#include "support/scripted_stream.h"
#include "ws/handshake.h"
#include "ws/open.h"

namespace larkspur::ws {
namespace {

using namespace std::string_literals;
using testsupport::ScriptedStream;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const net::Deadline kNow = net::Deadline{} + std::chrono::hours(1);
const net::Deadline kOpenDeadline = kNow + kOpenTimeout;
const std::array<std::byte, 4> kMask{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};

Options testOptions() {
  Options options;
  options.Random = [](std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i + 1);
    return ok();
  };
  options.Now = [] { return kNow; };
  return options;
}

// The key open() makes from testOptions()' random bytes 1..16.
constexpr std::string_view kOpenKey = "AQIDBAUGBwgJCgsMDQ4PEA==";

std::string switchAnswer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptKey(key) + "\r\n\r\n";
}

const std::string kSwitch = switchAnswer(kKey);

std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out{static_cast<char>(first), static_cast<char>(payload.size())};
  return out.append(payload);
}

// What the client is expected to write for a control frame.
std::string clientFrame(Opcode op, std::string_view payload) {
  return encodeFrame(op, payload, kMask);
}

OpenResult open(std::unique_ptr<ScriptedStream> stream) {
  return handshake(std::move(stream), "/subscribe/c?x=1", "relay:80", kKey, kOpenDeadline,
                   testOptions());
}

TEST(Handshake, WritesTheRequestAndKeepsFramesBehindTheAnswer) {
  auto stream = std::make_unique<ScriptedStream>();
  stream->input(kSwitch + frame(0x81, "first")).input(frame(0x82, "second"));
  auto record = stream->record();
  auto opened = open(std::move(stream));
  ASSERT_TRUE(opened) << opened.Err.Text;
  EXPECT_EQ(record->Written, buildUpgradeRequest("/subscribe/c?x=1", "relay:80", kKey));
  // The opening deadline covers the answer, then is lifted.
  EXPECT_EQ(record->Deadlines, (std::vector<net::Deadline>{kOpenDeadline, net::kNoDeadline}));

  auto first = opened.Conn->readMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Op, Opcode::Text);
  EXPECT_EQ(first->Payload, "first");
  auto second = opened.Conn->readMessage();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Op, Opcode::Binary);
  EXPECT_EQ(second->Payload, "second");
  EXPECT_FALSE(record->closed());
  opened.Conn->close();
  EXPECT_TRUE(record->closed());
}

TEST(Handshake, KeepsTheRefusingAnswerAndClosesTheStream) {
  const std::string big(2000, 'z');
  struct Case {
    std::vector<std::string> chunks;
    std::optional<Error> then;  // what reads give after the chunks, else end of stream
    std::string error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nforbidden\n"},
       std::nullopt,
       "websocket: bad handshake",
       403,
       "forbidden\n"},
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       Error{"i/o timeout"},
       "websocket: bad handshake",
       404,
       ""},
      {{"HTTP/1.1 500 Oops\r\n\r\n" + big.substr(0, 100), big.substr(100)},
       std::nullopt,
       "websocket: bad handshake",
       500,
       big.substr(0, 1024)},
      // A body cut short by the opening deadline keeps what came.
      {{"HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\nbusy"},
       Error{"i/o timeout"},
       "websocket: bad handshake",
       503,
       "busy"},
      {{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
       std::nullopt,
       "websocket: bad handshake",
       302,
       ""},
      {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: wrong\r\n\r\n\x81\x00"s},
       std::nullopt,
       "websocket: bad handshake",
       101,
       ""},
      {{kSwitch.substr(0, kSwitch.size() - 2) +
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n\r\n"},
       std::nullopt,
       "websocket: invalid compression negotiation",
       101,
       ""},
  };
  for (const auto& c : cases) {
    auto stream = std::make_unique<ScriptedStream>();
    for (const auto& chunk : c.chunks) stream->input(chunk);
    if (c.then) stream->thenFail(*c.then);
    auto record = stream->record();
    auto opened = open(std::move(stream));
    ASSERT_FALSE(opened) << c.chunks[0];
    EXPECT_EQ(opened.Err.Text, c.error);
    ASSERT_TRUE(opened.Answer.has_value());
    EXPECT_EQ(opened.Answer->Status, c.status);
    EXPECT_EQ(opened.Answer->Body, c.body);
    EXPECT_TRUE(record->closed());
  }
}

TEST(Handshake, FailsWithTheFirstBrokenCallsOwnError) {
  // Calls: 1 write, 2 and 3 reads of the answer head.
  const std::string answer = kSwitch + frame(0x81, "x");
  for (int call = 1; call <= 3; ++call) {
    auto stream = std::make_unique<ScriptedStream>();
    stream->inputInPieces(answer, answer.size() / 2 + 1).failCall(call, Error{"connection reset"});
    auto record = stream->record();
    auto opened = open(std::move(stream));
    ASSERT_FALSE(opened) << call;
    EXPECT_EQ(opened.Err.Text, "connection reset");
    EXPECT_FALSE(opened.Answer.has_value());
    EXPECT_TRUE(record->closed());
  }

  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case ends[] = {
      {"", "EOF"},
      {"HTTP/1.1 101 Switching", "unexpected EOF"},
      {"HTTP/1.1 abc OK\r\n", "malformed HTTP status code \"abc\""},
  };
  for (const auto& c : ends) {
    auto stream = std::make_unique<ScriptedStream>();
    stream->input(c.bytes);
    auto opened = open(std::move(stream));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.Err.Text, c.error);
    EXPECT_FALSE(opened.Answer.has_value());
  }
}

struct Session {
  std::optional<Connection> conn;
  std::shared_ptr<const testsupport::StreamRecord> record;
  std::size_t handshake_bytes = 0;

  // What the client wrote after its upgrade request.
  std::string written() const { return record->Written.substr(handshake_bytes); }
};

// An open connection whose server then sends `server` (in pieces of `piece` bytes) and ends.
Session openSession(const std::string& server, std::size_t piece = SIZE_MAX,
                    std::optional<Error> then = std::nullopt, int failing_call = 0) {
  auto stream = std::make_unique<ScriptedStream>();
  stream->input(kSwitch).inputInPieces(server, piece);
  if (then) stream->thenFail(*then);
  if (failing_call > 0) stream->failCall(failing_call, Error{"broken pipe"});
  Session s;
  s.record = stream->record();
  auto opened = open(std::move(stream));
  EXPECT_TRUE(opened) << opened.Err.Text;
  s.conn = std::move(opened.Conn);
  s.handshake_bytes = s.record->Written.size();
  return s;
}

TEST(Connection, AnswersPingsAndJoinsFragmentsAroundThem) {
  // Three fragments with a ping between the second and the third, split at every size.
  const std::string server = frame(0x01, "{\"ID\":") + frame(0x00, "\"a\"") + frame(0x89, "hi") +
                             frame(0x80, "}") + frame(0x8a, "pong");
  for (std::size_t piece = 1; piece <= server.size(); ++piece) {
    auto s = openSession(server, piece);
    auto message = s.conn->readMessage();
    ASSERT_TRUE(message) << message.error().Text;
    EXPECT_EQ(message->Payload, "{\"ID\":\"a\"}");
    EXPECT_EQ(s.written(), clientFrame(Opcode::Pong, "hi"));
    auto end = s.conn->readMessage();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text, "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  // The pong is written under a 1 s limit, lifted afterwards.
  auto s = openSession(frame(0x89, ""));
  EXPECT_FALSE(s.conn->readMessage());
  const auto& deadlines = s.record->Deadlines;
  ASSERT_EQ(deadlines.size(), 4U);
  EXPECT_EQ(deadlines[2], kNow + kControlWriteTimeout);
  EXPECT_EQ(deadlines[3], net::kNoDeadline);
}

TEST(Connection, EndsReadsAsTheServerClosesOrBreaksTheRules) {
  struct Case {
    std::string server;
    std::string error;
    std::string answer;  // what the client writes back, unmasked frame payload of a close
  };
  const Case cases[] = {
      {frame(0x88,
             "\x03\xe8"
             "bye"),
       "websocket: close 1000 (normal): bye", clientFrame(Opcode::Close, "\x03\xe8")},
      {frame(0x88, ""), "websocket: close 1005 (no status)", clientFrame(Opcode::Close, "")},
      {frame(0x88, "\x03\xf4"), "websocket: close 1012", clientFrame(Opcode::Close, "\x03\xf4")},
      {frame(0x88, "\x03\xec"), "websocket: bad close code 1004",
       clientFrame(Opcode::Close,
                   "\x03\xea"
                   "bad close code 1004")},
      {frame(0x88, "\x03\xe8\xc3"), "websocket: invalid utf8 payload in close frame",
       clientFrame(Opcode::Close,
                   "\x03\xea"
                   "invalid utf8 payload in close frame")},
      {"\x81\x81\x00\x00\x00\x00x"s, "websocket: bad MASK",
       clientFrame(Opcode::Close,
                   "\x03\xea"
                   "bad MASK")},
      {"\xa3\x00"s, "websocket: RSV2 set, bad opcode 3",
       clientFrame(Opcode::Close,
                   "\x03\xea"
                   "RSV2 set, bad opcode 3")},
      {"\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff"s, "websocket: read limit exceeded", ""},
      {"", "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
      {"\x81\x05he"s, "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
      {"\x81"s, "websocket: close 1006 (abnormal closure): unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    auto s = openSession(frame(0x8a, "") + c.server);
    auto read = s.conn->readMessage();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text, c.error);
    EXPECT_EQ(s.written(), c.answer) << c.error;
    // The failure sticks, and nothing more is written.
    auto again = s.conn->readMessage();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text, c.error);
    EXPECT_EQ(s.written(), c.answer);
  }
}

TEST(Connection, ReportsTransportFailures) {
  // Handshake calls: 1 write, 2 read. Call 3 reads the ping, call 4 writes the pong.
  auto pong_fails = openSession(frame(0x89, "p") + frame(0x81, "m"), SIZE_MAX, std::nullopt, 4);
  auto read = pong_fails.conn->readMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text, "broken pipe");

  // A pong that runs out of time is no reason to stop reading; nothing more is written after it,
  // since part of it may be on the wire.
  {
    auto stream = std::make_unique<ScriptedStream>();
    stream->input(kSwitch).input(frame(0x89, "p") + frame(0x81, "m") + frame(0x89, "q"));
    stream->failCall(4, Error{"write tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"});
    auto record = stream->record();
    auto opened = open(std::move(stream));
    ASSERT_TRUE(opened);
    const std::size_t handshake_bytes = record->Written.size();
    auto message = opened.Conn->readMessage();
    ASSERT_TRUE(message) << message.error().Text;
    EXPECT_EQ(message->Payload, "m");
    read = opened.Conn->readMessage();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(record->Written.size(), handshake_bytes);
  }

  // A close answer that cannot be written still ends with the close error.
  auto close_fails = openSession(frame(0x88, "\x03\xe9"), SIZE_MAX, std::nullopt, 4);
  read = close_fails.conn->readMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text, "websocket: close 1001 (going away)");

  auto reset = openSession(frame(0x81, "m"), SIZE_MAX, Error{"read: connection reset by peer"});
  EXPECT_TRUE(reset.conn->readMessage());
  read = reset.conn->readMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text, "read: connection reset by peer");
}

TEST(Connection, InflatesWhenCompressionWasAccepted) {
  auto stream = std::make_unique<ScriptedStream>();
  // "hello" compressed with raw deflate, flush tail removed.
  stream->input(kSwitch.substr(0, kSwitch.size() - 2) +
                "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                "client_no_context_takeover\r\n\r\n" +
                frame(0xc1, "\xca\x48\xcd\xc9\xc9\x07\x00"s));
  auto opened = open(std::move(stream));
  ASSERT_TRUE(opened) << opened.Err.Text;
  auto message = opened.Conn->readMessage();
  ASSERT_TRUE(message) << message.error().Text;
  EXPECT_EQ(message->Payload, "hello");
}

TEST(Open, ChecksTheUrlBeforeDialing) {
  struct Case {
    std::string url;
    std::string error;  // empty: dialed and opened
  };
  const Case cases[] = {
      {"http://relay/subscribe/c", "malformed ws or wss URL"},
      {"https://relay/subscribe/c", "malformed ws or wss URL"},
      {"ws://user:secret@relay/subscribe/c", "malformed ws or wss URL"},
      {"wss://user@relay/subscribe/c", "malformed ws or wss URL"},
      {"relay/subscribe/c", "malformed ws or wss URL"},
      {"ws://relay:x/", "parse \"ws://relay:x/\": invalid port \":x\" after host"},
      {"WS://relay/subscribe/c", ""},
      {"wss://relay/subscribe/c", ""},
  };
  for (const auto& c : cases) {
    int dials = 0;
    Options options = testOptions();
    options.Dial = [&dials](const url::Url&,
                            net::Deadline) -> Result<std::unique_ptr<net::Stream>> {
      ++dials;
      auto stream = std::make_unique<ScriptedStream>();
      stream->input(switchAnswer(kOpenKey));
      return std::unique_ptr<net::Stream>(std::move(stream));
    };
    auto opened = open(c.url, options);
    EXPECT_EQ(opened.Err.Text, c.error) << c.url;
    EXPECT_EQ(dials, c.error.empty() ? 1 : 0) << c.url;
  }
}

TEST(Open, DialsWithinTheOpeningLimitAndSendsTheUrlAsWritten) {
  std::shared_ptr<const testsupport::StreamRecord> record;
  std::string dialed_host;
  net::Deadline dial_deadline{};
  Options options = testOptions();
  options.Dial = [&](const url::Url& u,
                     net::Deadline deadline) -> Result<std::unique_ptr<net::Stream>> {
    dialed_host = u.Host;
    dial_deadline = deadline;
    auto stream = std::make_unique<ScriptedStream>();
    stream->input(switchAnswer(kOpenKey));
    record = stream->record();
    return std::unique_ptr<net::Stream>(std::move(stream));
  };
  auto opened = open("ws://Relay.Example:8080/subscribe/a%2Fb%20c?x=1&y#frag", options);
  ASSERT_TRUE(opened) << opened.Err.Text;
  EXPECT_EQ(dialed_host, "Relay.Example:8080");
  EXPECT_EQ(dial_deadline, kOpenDeadline);
  EXPECT_EQ(record->Written, buildUpgradeRequest("/subscribe/a%2Fb%20c?x=1&y", "Relay.Example:8080",
                                                 "AQIDBAUGBwgJCgsMDQ4PEA=="));

  options.Dial = [](const url::Url&, net::Deadline) -> Result<std::unique_ptr<net::Stream>> {
    return fail("dial tcp 127.0.0.1:9: connect: connection refused");
  };
  auto refused = open("ws://127.0.0.1:9/", options);
  EXPECT_EQ(refused.Err.Text, "dial tcp 127.0.0.1:9: connect: connection refused");
  EXPECT_FALSE(refused.Answer.has_value());
}

}  // namespace
}  // namespace larkspur::ws
