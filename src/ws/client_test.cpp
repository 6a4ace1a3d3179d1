#include "ws/client.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_conn.h"
#include "support/scripted_connector.h"
#include "ws/handshake.h"

namespace larkspur::ws {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testsupport::ScriptedConn;
using testsupport::ScriptedConnector;

constexpr std::array<std::byte, 4> kMask{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
// The key the connection makes from testOptions()' random bytes 1..16.
constexpr std::string_view kKey = "AQIDBAUGBwgJCgsMDQ4PEA==";
constexpr std::string_view kUrl = "ws://relay:80/subscribe/c?x=1#frag";

Options testOptions() {
  Options options;
  options.Random = [](std::span<std::byte> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i + 1);
    return ok();
  };
  options.ControlWriteTimeout = milliseconds(50);
  return options;
}

const std::string kRequest = buildUpgradeRequest("/subscribe/c?x=1", "relay:80", kKey);
const std::string kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: " +
    acceptKey(kKey) + "\r\n\r\n";

std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out{static_cast<char>(first)};
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  return out.append(payload);
}

// What the client is expected to write for a control frame.
std::string clientFrame(Opcode op, std::string_view payload) {
  return encodeFrame(op, payload, kMask);
}

// Everything a listener heard, and what the connection wrote after its upgrade request.
struct Heard : Listener {
  loop::EventLoop* Loop = nullptr;
  bool Opened = false;
  std::vector<Message> Messages;
  std::optional<Error> Ended;
  int Ends = 0;  // onEnded calls
  std::optional<HttpAnswer> Answer;
  std::function<void(Heard&)> OnMessage;  // runs inside each onMessage
  bool OneAtATime = false;                // each message asks for the rest of the turn first

  void onOpened() override { Opened = true; }
  bool onMessage(const Message& message) override {
    Messages.push_back(message);
    if (OnMessage) OnMessage(*this);
    return !OneAtATime;
  }
  void onEnded(Error error, std::optional<HttpAnswer> answer) override {
    ++Ends;
    Ended = std::move(error);
    Answer = std::move(answer);
    // Stops once the next turn has run, so that a late second report would be heard.
    Loop->nextTurn([loop = Loop] { loop->stop(); });
  }
};

struct Outcome {
  Heard heard;
  std::shared_ptr<const testsupport::ConnRecord> record;
  net::DialRequest dialed;
  net::DialLimits limits;
  loop::TimePoint started;
  std::string written() const {
    if (!record) return {};
    return record->Written.starts_with(kRequest) ? record->Written.substr(kRequest.size())
                                                 : record->Written;
  }
};

// Opens kUrl over a scripted connection that `script` sets up, and runs the loop until the
// connection ends (5 s at most).
Outcome run(const std::function<void(ScriptedConn&)>& script, Options options = testOptions(),
            std::string_view url = kUrl, const std::function<void(Heard&)>& on_message = {},
            bool one_at_a_time = false) {
  loop::EventLoop loop;
  Outcome out;
  out.heard.Loop = &loop;
  out.heard.OnMessage = on_message;
  out.heard.OneAtATime = one_at_a_time;
  ScriptedConnector connector(loop);
  connector.then(script);
  loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
  // The analyzer loses track of the lambda that std::function holds on the heap and calls it
  // leaked; LeakSanitizer watches this code when the tests run.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
  Connection conn(loop, connector, std::move(options), out.heard);
  out.started = loop.now();
  conn.open(url);
  loop.run();
  EXPECT_TRUE(out.heard.Ended) << "still running after 5 s";
  if (!connector.Records.empty()) {
    out.record = connector.Records[0];
    out.dialed = connector.Requests[0];
    out.limits = connector.Limits[0];
  }
  EXPECT_LE(out.heard.Ends, 1);
  return out;
}

// A connection whose server accepts the upgrade and then sends `server` (in pieces of `piece`
// bytes) and ends the stream.
Outcome runOpen(const std::string& server, std::size_t piece = SIZE_MAX) {
  return run([&](ScriptedConn& c) { c.input(kSwitch).inputInPieces(server, piece); });
}

TEST(Connection, WritesTheRequestAndKeepsFramesBehindTheAnswer) {
  const Outcome out = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x81, "first")).input(frame(0x82, "second"));
  });
  EXPECT_EQ(out.record->Written, kRequest);
  EXPECT_TRUE(out.heard.Opened);
  ASSERT_EQ(out.heard.Messages.size(), 2U);
  EXPECT_EQ(out.heard.Messages[0].Op, Opcode::Text);
  EXPECT_EQ(out.heard.Messages[0].Payload, "first");
  EXPECT_EQ(out.heard.Messages[1].Op, Opcode::Binary);
  EXPECT_EQ(out.heard.Messages[1].Payload, "second");
  EXPECT_EQ(out.heard.Ended->Text, "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_TRUE(out.record->Closed);
}

TEST(Connection, DialsAsThePlanSaysWithinTheOpeningLimit) {
  const Outcome out = run([](ScriptedConn& c) { c.input(kSwitch); });
  EXPECT_EQ(out.dialed.Host, "relay");
  EXPECT_EQ(out.dialed.Port, 80);
  EXPECT_FALSE(out.dialed.Tls);
  EXPECT_TRUE(out.dialed.Alpn.empty());
  EXPECT_EQ(out.limits.Overall, out.started + kOpenTimeout);
  EXPECT_EQ(out.limits.Connect, kOpenTimeout);
}

TEST(Connection, FailsBeforeTheUpgradeWithoutAConnection) {
  // A URL the plan refuses is never dialed; a failed dial ends the opening with its own text.
  // Neither is heard inside open().
  const struct {
    std::string url;
    std::string error;
    std::size_t dials;
  } cases[] = {
      {"http://relay/subscribe/c", "malformed ws or wss URL", 0},
      {std::string(kUrl), "dial tcp 127.0.0.1:9: connect: connection refused", 1},
  };
  for (const auto& c : cases) {
    loop::EventLoop loop;
    Heard heard;
    heard.Loop = &loop;
    ScriptedConnector connector(loop);
    connector.thenFail(Error{"dial tcp 127.0.0.1:9: connect: connection refused"});
    Connection conn(loop, connector, testOptions(), heard);
    conn.open(c.url);
    EXPECT_FALSE(heard.Ended);
    loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
    loop.run();
    ASSERT_TRUE(heard.Ended) << c.url;
    EXPECT_EQ(heard.Ended->Text, c.error);
    EXPECT_FALSE(heard.Answer);
    EXPECT_EQ(connector.Requests.size(), c.dials);
  }
}

TEST(Connection, KeepsTheRefusingAnswer) {
  const std::string big(2000, 'z');
  struct Case {
    std::vector<std::string> chunks;
    bool stay_open;  // the server then stays silent until the opening limit passes
    std::string error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nforbidden\n"},
       false,
       "websocket: bad handshake",
       403,
       "forbidden\n"},
      {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
       true,
       "websocket: bad handshake",
       404,
       ""},
      {{"HTTP/1.1 500 Oops\r\n\r\n" + big.substr(0, 100), big.substr(100)},
       false,
       "websocket: bad handshake",
       500,
       big.substr(0, 1024)},
      // A body cut short by the opening limit keeps what came.
      {{"HTTP/1.1 503 Busy\r\nContent-Length: 50\r\n\r\nbusy"},
       true,
       "websocket: bad handshake",
       503,
       "busy"},
      {{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"},
       false,
       "websocket: bad handshake",
       302,
       ""},
      {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: wrong\r\n\r\n\x81\x00"s},
       false,
       "websocket: bad handshake",
       101,
       ""},
      {{kSwitch.substr(0, kSwitch.size() - 2) +
        "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n\r\n"},
       false,
       "websocket: invalid compression negotiation",
       101,
       ""},
  };
  for (const auto& c : cases) {
    Options options = testOptions();
    options.OpenTimeout = milliseconds(100);
    const Outcome out = run(
        [&](ScriptedConn& conn) {
          for (const auto& chunk : c.chunks) conn.input(chunk);
          if (c.stay_open) conn.thenStayOpen();
        },
        options);
    EXPECT_FALSE(out.heard.Opened);
    EXPECT_EQ(out.heard.Ended->Text, c.error);
    ASSERT_TRUE(out.heard.Answer.has_value()) << c.chunks[0];
    EXPECT_EQ(out.heard.Answer->Status, c.status);
    EXPECT_EQ(out.heard.Answer->Body, c.body);
    EXPECT_TRUE(out.record->Closed);
  }
}

TEST(Connection, OpeningFailsWithTheFirstBrokenCallsOwnError) {
  // Calls: 1 write of the request, 2 and 3 reads of the answer head.
  const std::string answer = kSwitch + frame(0x81, "x");
  for (int call = 1; call <= 3; ++call) {
    const Outcome out = run([&](ScriptedConn& c) {
      c.inputInPieces(answer, answer.size() / 2 + 1).failCall(call, Error{"connection reset"});
    });
    EXPECT_FALSE(out.heard.Opened) << call;
    EXPECT_EQ(out.heard.Ended->Text, "connection reset");
    EXPECT_FALSE(out.heard.Answer.has_value());
  }

  struct Case {
    std::string bytes;
    bool stay_open;
    std::string error;
  };
  const Case ends[] = {
      {"", false, "EOF"},
      {"HTTP/1.1 101 Switching", false, "unexpected EOF"},
      {"HTTP/1.1 abc OK\r\n", false, "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 101 Switching", true, "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"},
  };
  for (const auto& c : ends) {
    Options options = testOptions();
    options.OpenTimeout = milliseconds(100);
    const Outcome out = run(
        [&](ScriptedConn& conn) {
          conn.input(c.bytes);
          if (c.stay_open) conn.thenStayOpen();
        },
        options);
    EXPECT_EQ(out.heard.Ended->Text, c.error);
    EXPECT_FALSE(out.heard.Answer.has_value());
  }

  // A request that cannot be written whole within the limit.
  Options options = testOptions();
  options.OpenTimeout = milliseconds(100);
  const Outcome stuck = run([](ScriptedConn& c) { c.acceptOnly(10).thenStayOpen(); }, options);
  EXPECT_EQ(stuck.heard.Ended->Text, "write tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
}

TEST(Connection, AnswersPingsAndJoinsFragmentsAroundThem) {
  // Three fragments with a ping between the second and the third, split at every size.
  const std::string server = frame(0x01, "{\"ID\":") + frame(0x00, "\"a\"") + frame(0x89, "hi") +
                             frame(0x80, "}") + frame(0x8a, "pong");
  for (std::size_t piece = 1; piece <= server.size(); ++piece) {
    const Outcome out = runOpen(server, piece);
    ASSERT_EQ(out.heard.Messages.size(), 1U);
    EXPECT_EQ(out.heard.Messages[0].Payload, "{\"ID\":\"a\"}");
    EXPECT_EQ(out.written(), clientFrame(Opcode::Pong, "hi"));
    EXPECT_EQ(out.heard.Ended->Text, "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

TEST(Connection, AnswersAPingWhileALargeMessageStreamsIn) {
  const std::string part(std::size_t{1} << 20, 'x');
  const std::string server =
      frame(0x02, part) + frame(0x89, "p") + frame(0x00, part) + frame(0x80, part);
  std::size_t written_before_message = 0;
  std::shared_ptr<const testsupport::ConnRecord> record;
  const Outcome out = run(
      [&](ScriptedConn& c) {
        c.input(kSwitch).inputInPieces(server, std::size_t{16} * 1024);
        record = c.record();
      },
      testOptions(), kUrl, [&](Heard&) { written_before_message = record->Written.size(); });
  ASSERT_EQ(out.heard.Messages.size(), 1U);
  EXPECT_EQ(out.heard.Messages[0].Payload.size(), 3 * part.size());
  EXPECT_EQ(out.written(), clientFrame(Opcode::Pong, "p"));
  EXPECT_EQ(written_before_message, kRequest.size() + clientFrame(Opcode::Pong, "p").size());
}

TEST(Connection, EndsAsTheServerClosesOrBreaksTheRules) {
  struct Case {
    std::string server;
    std::string error;
    std::string answer;  // what the client writes back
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
    const Outcome out = runOpen(frame(0x8a, "") + c.server);
    EXPECT_EQ(out.heard.Ended->Text, c.error);
    EXPECT_EQ(out.written(), c.answer) << c.error;
  }
  // Nothing behind a close is read or answered.
  const Outcome out = runOpen(frame(0x88, "\x03\xe8") + frame(0x89, "late"));
  EXPECT_EQ(out.written(), clientFrame(Opcode::Close, "\x03\xe8"));
}

TEST(Connection, ReportsTransportFailures) {
  // Calls: 1 write of the request, 2 read of the answer and the ping, 3 the pong's write.
  const Outcome pong_fails = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x89, "p") + frame(0x81, "m")).failCall(3, Error{"broken pipe"});
  });
  EXPECT_EQ(pong_fails.heard.Ended->Text, "broken pipe");
  EXPECT_TRUE(pong_fails.heard.Messages.empty());

  // A close answer that cannot be written still ends with the close error.
  const Outcome close_fails = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x88, "\x03\xe9")).failCall(3, Error{"broken pipe"});
  });
  EXPECT_EQ(close_fails.heard.Ended->Text, "websocket: close 1001 (going away)");

  const Outcome reset = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x81, "m")).thenFail(Error{"read: connection reset by peer"});
  });
  ASSERT_EQ(reset.heard.Messages.size(), 1U);
  EXPECT_EQ(reset.heard.Ended->Text, "read: connection reset by peer");
}

// A whole session, for n = 1, 2, ...: the n-th read, then the n-th write, fails as a socket's
// would, until a run ends without reaching call n. The server answers what it has read, as a
// peer does, in small pieces so that reads fail inside heads and frames: the upgrade, a message
// and a ping, then, once the pong is in, its close. Every run ends once, with the failure's own
// text (a close answer that cannot go out leaves the close error standing), over a connection
// let go, having heard only messages of the whole session.
TEST(Connection, AFailureAtAnyReadOrWriteEndsTheSessionOnceWithItsText) {
  const auto pieces = [](const std::string& bytes) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += 16) out.push_back(bytes.substr(at, 16));
    return out;
  };
  const std::string pong = clientFrame(Opcode::Pong, "p");
  const std::string close_text = "websocket: close 1000 (normal): bye";
  const auto session = [&](ScriptedConn& c) {
    c.answerAfter(kRequest.size(), pieces(kSwitch + frame(0x81, "m") + frame(0x89, "p")))
        .answerAfter(kRequest.size() + pong.size(), {frame(0x88, "\x03\xe8"s + "bye")})
        .thenStayOpen();
  };
  const Outcome whole = run(session);
  ASSERT_EQ(whole.heard.Ended->Text, close_text);
  ASSERT_EQ(whole.written(), pong + clientFrame(Opcode::Close, "\x03\xe8"));

  const std::string reset = "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer";
  const std::string broken = "write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe";
  // The session's writes: the upgrade request, the pong, the close answer.
  const std::vector<std::string> write_ends = {broken, broken, close_text};
  for (const bool reads : {true, false}) {
    int n = 1;
    for (; n < 100; ++n) {
      SCOPED_TRACE((reads ? "read " : "write ") + std::to_string(n));
      const Outcome out = run([&](ScriptedConn& c) {
        session(c);
        if (reads) {
          c.failRead(n, ECONNRESET);
        } else {
          c.failWrite(n, EPIPE);
        }
      });
      ASSERT_TRUE(out.heard.Ended);
      if ((reads ? out.record->Reads : out.record->WriteCalls) < n) {
        EXPECT_EQ(out.heard.Ended->Text, close_text);
        break;
      }
      EXPECT_EQ(out.heard.Ends, 1);
      EXPECT_EQ(out.heard.Ended->Text,
                reads ? reset : write_ends.at(static_cast<std::size_t>(n - 1)));
      EXPECT_FALSE(out.heard.Answer);
      EXPECT_TRUE(out.record->Closed);
      EXPECT_LE(out.heard.Messages.size(), 1U);
      for (const Message& m : out.heard.Messages) EXPECT_EQ(m.Payload, "m");
    }
    EXPECT_LT(n, 100) << "the runs never stopped reaching call n";
    EXPECT_GT(n, reads ? 8 : 3) << "fewer calls than the session makes";
  }
}

TEST(Connection, WriteLimitsOfPongAndCloseAnswers) {
  // A pong cut short by its write limit cannot be finished, and nothing may follow it on the
  // wire: the connection ends (the session's owner starts a new one). Reading went on meanwhile.
  const Outcome cut = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x89, "p")).input(frame(0x81, "m")).input(frame(0x89, "q"));
    c.thenStayOpen().acceptOnly(kRequest.size() + 3);
  });
  ASSERT_EQ(cut.heard.Messages.size(), 1U);
  EXPECT_EQ(cut.heard.Messages[0].Payload, "m");
  EXPECT_EQ(cut.heard.Ended->Text, "write tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_EQ(cut.written(), clientFrame(Opcode::Pong, "p").substr(0, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - cut.started, milliseconds(50));

  // So does a pong of which nothing went out: a peer that reads nothing for the whole limit.
  const Outcome unread = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x89, "p")).thenStayOpen().acceptOnly(kRequest.size());
  });
  EXPECT_EQ(unread.heard.Ended->Text, "write tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  EXPECT_EQ(unread.written(), "");

  // A close answer that cannot go out ends the connection once its limit passes, with the
  // close error.
  const Outcome closing = run([](ScriptedConn& c) {
    c.input(kSwitch + frame(0x88, "\x03\xe8")).thenStayOpen().acceptOnly(kRequest.size());
  });
  EXPECT_EQ(closing.heard.Ended->Text, "websocket: close 1000 (normal)");
  EXPECT_GE(std::chrono::steady_clock::now() - closing.started, milliseconds(50));
}

// A flood of pings from a peer that reads nothing leaves one pong waiting, the latest ping's,
// with no write tried in vain for each; once the peer reads again, that pong goes out whole.
TEST(Connection, OnePongWaitsForTheLatestPing) {
  constexpr int kPings = 10'000;
  std::string flood;
  for (int i = 0; i < kPings; ++i) flood += frame(0x89, "p" + std::to_string(i));
  loop::EventLoop loop;
  Heard heard;
  heard.Loop = &loop;
  ScriptedConn* conn = nullptr;
  std::shared_ptr<const testsupport::ConnRecord> record;
  Options options = testOptions();
  options.ControlWriteTimeout = std::chrono::seconds(5);  // not reached here
  ScriptedConnector connector(loop);
  connector.then([&](ScriptedConn& c) {
    c.input(kSwitch).inputInPieces(flood, 4096).input(frame(0x81, "end"));
    c.thenStayOpen().acceptOnly(kRequest.size());
    conn = &c;
    record = c.record();
  });
  Connection connection(loop, connector, options, heard);
  std::size_t queued = 0;
  int write_calls = 0;
  heard.OnMessage = [&](Heard&) {
    queued = connection.queuedBytes();
    write_calls = record->WriteCalls;
    conn->acceptMore(SIZE_MAX);
    conn->push(frame(0x88, "\x03\xe8"));
  };
  loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
  connection.open(kUrl);
  loop.run();

  const std::string last_pong = clientFrame(Opcode::Pong, "p" + std::to_string(kPings - 1));
  EXPECT_EQ(queued, last_pong.size());
  EXPECT_LT(write_calls, 100);  // one try per readiness, not one per ping
  ASSERT_TRUE(heard.Ended);
  EXPECT_EQ(heard.Ended->Text, "websocket: close 1000 (normal)");
  EXPECT_EQ(record->Written.substr(kRequest.size()),
            last_pong + clientFrame(Opcode::Close, "\x03\xe8"));
}

// However fast pings come, reading stops after kBytesPerTurn in a turn, so that timers (the
// pong's write limit among them) and answers still run.
TEST(Connection, ReadsABoundedNumberOfBytesPerTurn) {
  constexpr std::size_t kRead = std::size_t{64} * 1024;  // what one read of the connection takes
  std::string flood;
  while (flood.size() < 2 * kBytesPerTurn) flood += frame(0x89, "123456");
  loop::EventLoop loop;
  Heard heard;
  heard.Loop = &loop;
  std::shared_ptr<const testsupport::ConnRecord> record;
  ScriptedConnector connector(loop);
  connector.then([&](ScriptedConn& c) {
    c.input(kSwitch).inputInPieces(flood, kRead).input(frame(0x88, "\x03\xe8"));
    record = c.record();
  });
  std::vector<int> reads_by_turn;  // read calls so far, at each turn's timers
  std::function<void()> probe = [&] {
    if (record) reads_by_turn.push_back(record->Reads);
    loop.schedule(loop.now(), probe);  // scheduled by a timer: runs in the next turn
  };
  loop.schedule(loop.now(), probe);
  loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
  Connection connection(loop, connector, testOptions(), heard);
  connection.open(kUrl);
  loop.run();
  ASSERT_TRUE(heard.Ended);
  EXPECT_EQ(heard.Ended->Text, "websocket: close 1000 (normal)");
  int most = 0;
  for (std::size_t i = 1; i < reads_by_turn.size(); ++i) {
    most = std::max(most, reads_by_turn[i] - reads_by_turn[i - 1]);
  }
  // The first turn also reads the upgrade answer.
  EXPECT_LE(most, static_cast<int>(kBytesPerTurn / kRead) + 1);
  EXPECT_GE(reads_by_turn.size(), 3U);
}

TEST(Connection, InflatesWhenCompressionWasAccepted) {
  // "hello" compressed with raw deflate, flush tail removed.
  const Outcome out = run([](ScriptedConn& c) {
    c.input(kSwitch.substr(0, kSwitch.size() - 2) +
            "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover\r\n\r\n" +
            frame(0xc1, "\xca\x48\xcd\xc9\xc9\x07\x00"s));
  });
  ASSERT_EQ(out.heard.Messages.size(), 1U);
  EXPECT_EQ(out.heard.Messages[0].Payload, "hello");
}

// A burst of messages is handed out at most kMessagesPerTurn a turn, so that other work of the
// loop (answers to replays, new requests) runs in between; a listener that asks for it gets one
// message a turn.
TEST(Connection, HandsOutABoundedBatchOfMessagesPerTurn) {
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += frame(0x81, "m" + std::to_string(i));
  for (const bool one_at_a_time : {false, true}) {
    std::vector<loop::TimePoint> turns;  // one entry a message: the turn's now()
    const Outcome out =
        run([&](ScriptedConn& c) { c.input(kSwitch + burst); }, testOptions(), kUrl,
            [&](Heard& heard) { turns.push_back(heard.Loop->now()); }, one_at_a_time);
    EXPECT_EQ(out.heard.Messages.size(), 100U);
    std::vector<std::size_t> per_turn;
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (i == 0 || turns[i] != turns[i - 1]) per_turn.push_back(0);
      ++per_turn.back();
    }
    const std::vector<std::size_t> expected =
        one_at_a_time ? std::vector<std::size_t>(100, 1) : std::vector<std::size_t>{32, 32, 32, 4};
    EXPECT_EQ(per_turn, expected);
  }
}

}  // namespace
}  // namespace larkspur::ws
