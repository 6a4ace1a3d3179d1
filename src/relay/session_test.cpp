#include "relay/session.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/conn.h"
#include "relay/reconnect.h"
#include "support/log_capture.h"
#include "support/scripted_conn.h"
#include "support/scripted_connector.h"
#include "ws/handshake.h"

namespace larkspur::relay {
namespace {

using testsupport::LogCapture;
using testsupport::ScriptedConn;
using testsupport::ScriptedConnector;

// A console logger at info level and a fixed time, writing into memory.
log::Options consoleLog() {
  log::Options options;
  options.Threshold = log::Level::Info;
  options.Clock = [] { return std::int64_t{1'749'556'987'000'000'000}; };
  return options;
}

std::string textFrame(std::string_view payload) {
  std::string frame = "\x81";
  frame.push_back(static_cast<char>(payload.size()));
  return frame.append(payload);
}

std::string closeFrame(std::string_view code_and_reason) {
  std::string frame = "\x88";
  frame.push_back(static_cast<char>(code_and_reason.size()));
  return frame.append(code_and_reason);
}

// The upgrade answer for the key made from random bytes that are all 7.
std::string switchAnswer() {
  std::array<std::byte, 16> random{};
  random.fill(std::byte{7});
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::acceptKey(ws::makeKey(random)) + "\r\n\r\n";
}

struct Replays {
  std::vector<event::WebhookEvent> started;
  std::vector<std::function<void()>> pending;  // completions not run yet
  ReplayFunction fn() {
    return [this](event::WebhookEvent ev, std::function<void()> done) {
      started.push_back(std::move(ev));
      pending.push_back(std::move(done));
    };
  }
};

// Runs the session of `context` on `loop` until it ends, for 5 s at the most; how it ended, if it
// did.
std::optional<SessionEnd> runUntilEnd(loop::EventLoop& loop, const SessionContext& context) {
  std::optional<SessionEnd> end;
  loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
  auto session = connect(loop, context, [&](SessionEnd e) {
    end = std::move(e);
    loop.stop();
  });
  loop.run();
  return end;
}

// Runs one session whose relay sends `server` and then ends the stream; returns how it ended.
SessionEnd runSession(log::Logger& logger, const std::string& url, const std::string& target,
                      const std::string& server, Replays& replays, ReplaySlots* slots = nullptr,
                      std::shared_ptr<const testsupport::ConnRecord>* record = nullptr) {
  loop::EventLoop loop;
  ScriptedConnector connector(loop);
  connector.then([&](ScriptedConn& c) {
    c.input(server);
    if (record != nullptr) *record = c.record();
  });
  SessionContext context{logger, connector, url, target, slots, {}, replays.fn()};
  context.Ws.Random = [](std::span<std::byte> out) {
    std::fill(out.begin(), out.end(), std::byte{7});
    return ok();
  };
  const std::optional<SessionEnd> end = runUntilEnd(loop, context);
  EXPECT_TRUE(end) << "still running after 5 s";
  return end ? *end : SessionEnd{};
}

TEST(Session, RefusedUpgradeLogsStatusAndTrimmedReason) {
  LogCapture log(consoleLog());
  Replays replays;
  const SessionEnd end =
      runSession(log.logger(), "ws://u:secret@relay.test/subscribe/c", "http://localhost:8080",
                 "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nforbidden\n", replays);
  // A URL with user information is refused before any traffic, with only the "client
  // connecting" entry, whose URL shows no password.
  EXPECT_EQ(end.Err.Text, "dial: malformed ws or wss URL");
  const SessionEnd refused =
      runSession(log.logger(), "ws://relay.test/subscribe/c", "http://localhost:8080",
                 "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n\r\nforbidden\n", replays);
  EXPECT_EQ(refused.Err.Text, "dial: websocket: bad handshake (HTTP 403: forbidden)");
  EXPECT_FALSE(refused.OpenFor);
  EXPECT_EQ(log.consoleEntries(),
            (std::vector<std::string>{
                R"(INFO client connecting {"url": "ws://u:***@relay.test/subscribe/c"})",
                R"(INFO client connecting {"url": "ws://relay.test/subscribe/c"})",
                R"(ERROR server rejected connection {"status": 403, "reason": "forbidden"})"}));
  EXPECT_TRUE(replays.started.empty());
}

TEST(Session, RefusalReasonIsAtMost512BytesAndMayBeEmpty) {
  LogCapture log(consoleLog());
  Replays replays;
  EXPECT_EQ(runSession(log.logger(), "ws://relay.test/x", "t",
                       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", replays)
                .Err.Text,
            "dial: websocket: bad handshake (HTTP 404: )");
  const std::string body = "  " + std::string(1022, 'x');
  EXPECT_EQ(runSession(log.logger(), "ws://relay.test/x", "t",
                       "HTTP/1.1 404 Not Found\r\nContent-Length: 1024\r\n\r\n" + body, replays)
                .Err.Text,
            "dial: websocket: bad handshake (HTTP 404: " + std::string(510, 'x') + ")");
}

TEST(Session, DispatchesEveryDecodedEventAndKeepsReadingPastBadOnes) {
  LogCapture log(consoleLog());
  Replays replays;
  std::shared_ptr<const testsupport::ConnRecord> record;
  const SessionEnd end = runSession(log.logger(), "ws://relay.test/s", "http://u:pw@localhost:8080",
                                    switchAnswer() + textFrame(R"({"id":"a","method":"POST"})") +
                                        textFrame("not json") + textFrame("{}") +
                                        closeFrame("\x03\xE8"
                                                   "bye"),
                                    replays, nullptr, &record);
  EXPECT_EQ(end.Err.Text, "read: websocket: close 1000 (normal): bye");
  ASSERT_TRUE(end.OpenFor);
  EXPECT_TRUE(record->Closed);
  ASSERT_EQ(replays.started.size(), 2U);
  EXPECT_EQ(replays.started[0].ID, "a");
  EXPECT_EQ(replays.started[1].ID, "");
  const auto entries = log.consoleEntries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[1], R"(INFO client connected {"target": "http://u:***@localhost:8080"})");
  EXPECT_EQ(entries[2].rfind("ERROR unmarshal event error {\"error\": ", 0), 0U) << entries[2];
}

TEST(Session, FullSlotsDropEventsWithAWarningUntilAReplayEnds) {
  LogCapture log(consoleLog());
  Replays replays;
  ReplaySlots slots(1);
  const SessionEnd end =
      runSession(log.logger(), "ws://relay.test/s", "t",
                 switchAnswer() + textFrame(R"({"id":"first"})") + textFrame(R"({"id":"second"})"),
                 replays, &slots);
  EXPECT_EQ(end.Err.Text, "read: websocket: close 1006 (abnormal closure): unexpected EOF");
  ASSERT_EQ(replays.started.size(), 1U);
  EXPECT_EQ(log.consoleEntries().back(),
            R"(WARN replay concurrency limit reached, dropping event {"id": "second"})");
  // The slot stays taken after the session ended, until the replay finishes.
  EXPECT_EQ(slots.taken(), 1);
  replays.pending[0]();
  EXPECT_EQ(slots.taken(), 0);
}

// Once the slots are all taken, the session asks for the next turn before the next message:
// answers that came meanwhile may free a slot. It never waits for one.
TEST(Session, LetsAnswersInWhenTheSlotsAreFull) {
  LogCapture log(consoleLog());
  Replays replays;
  ReplaySlots slots(2);
  loop::EventLoop loop;
  ScriptedConnector connector(loop);
  const SessionContext context{log.logger(), connector, "ws://relay.test/s", "t",
                               &slots,       {},        replays.fn()};
  Session session(loop, context, [](const SessionEnd&) {});
  auto event = [](std::string_view id) {
    return ws::Message{ws::Opcode::Text, R"({"id":")" + std::string(id) + R"("})"};
  };
  EXPECT_TRUE(session.onMessage(event("a")));   // one slot left
  EXPECT_FALSE(session.onMessage(event("b")));  // took the last one
  EXPECT_FALSE(session.onMessage(event("c")));  // dropped
  replays.pending[0]();
  EXPECT_FALSE(session.onMessage(event("d")));  // took the freed one
  EXPECT_TRUE(session.onMessage(ws::Message{ws::Opcode::Text, "not json"}));
  EXPECT_EQ(replays.started.size(), 3U);
}

// Random bytes that are all 7, as switchAnswer() expects.
Result<void> sevens(std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{7});
  return ok();
}

// A nonblocking stream socket pair, closed when destroyed.
struct SocketPair {
  std::array<int, 2> Fds{-1, -1};
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Fds.data()), 0);
  }
  ~SocketPair() {
    for (const int fd : Fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int take(std::size_t end) { return std::exchange(Fds.at(end), -1); }
};

// The relay's end of a socket pair on the loop: once the upgrade request is in, it answers 101
// and then writes `after` in one go.
struct RelayEnd final : loop::Watcher {
  loop::EventLoop& Loop;
  int Fd;
  std::string After;
  std::string Request;
  RelayEnd(loop::EventLoop& loop, int fd, std::string after)
      : Loop(loop), Fd(fd), After(std::move(after)) {
    EXPECT_TRUE(Loop.add(Fd, EPOLLIN, this));
  }
  ~RelayEnd() override { Loop.remove(Fd); }
  RelayEnd(const RelayEnd&) = delete;
  RelayEnd& operator=(const RelayEnd&) = delete;
  void onReady(std::uint32_t /*events*/) override {
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(Fd, buf.data(), buf.size());
    if (n <= 0) return;
    Request.append(buf.data(), static_cast<std::size_t>(n));
    if (!Request.ends_with("\r\n\r\n")) return;
    const std::string answer = switchAnswer();
    EXPECT_EQ(::write(Fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(::write(Fd, After.data(), After.size()), static_cast<ssize_t>(After.size()));
    ::shutdown(Fd, SHUT_WR);
  }
};

// Replays whose answers are in their sockets at once: each one ends, and gives its slot back,
// when the loop reports its socket readable.
struct AnsweredReplays {
  struct Answer final : loop::Watcher {
    loop::EventLoop& Loop;
    SocketPair Pair;
    std::function<void()> Done;
    Answer(loop::EventLoop& loop, std::function<void()> done) : Loop(loop), Done(std::move(done)) {
      EXPECT_EQ(::write(Pair.Fds[1], "x", 1), 1);
      EXPECT_TRUE(Loop.add(Pair.Fds[0], EPOLLIN, this));
    }
    ~Answer() override { Loop.remove(Pair.Fds[0]); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    void onReady(std::uint32_t /*events*/) override {
      Loop.remove(Pair.Fds[0]);
      if (Done) std::exchange(Done, {})();
    }
  };
  loop::EventLoop& Loop;
  std::vector<std::string> Started;
  std::vector<std::unique_ptr<Answer>> Answers;
  ReplayFunction fn() {
    return [this](const event::WebhookEvent& ev, std::function<void()> done) {
      Started.push_back(ev.ID);
      Answers.push_back(std::make_unique<Answer>(Loop, std::move(done)));
    };
  }
};

// Over a real socket, events that arrive together while the slots are full wait for the next
// turn, in which the answers already in their sockets free the slots: with 2 slots, 4 events
// and every answer there at once, none is dropped.
TEST(Session, AnswersAlreadyInTheirSocketsFreeSlotsBeforeTheNextEvent) {
  LogCapture log(consoleLog());
  loop::EventLoop loop;
  ReplaySlots slots(2);
  AnsweredReplays replays{loop, {}, {}};
  SocketPair relay;
  std::string events;
  for (const char* id : {"a", "b", "c", "d"})
    events += textFrame(R"({"id":")" + std::string(id) + R"("})");
  RelayEnd relay_end(loop, relay.Fds[1], events);
  // Hands out a connection over the session's end of the socket pair.
  struct SocketConnector final : net::Connector {
    loop::EventLoop& Loop;
    int Fd;
    SocketConnector(loop::EventLoop& loop, int fd) : Loop(loop), Fd(fd) {}
    void dial(net::DialRequest /*request*/, const net::DialLimits& /*limits*/,
              net::DialCallback done) override {
      Loop.defer([this, done = std::move(done)] {
        auto conn = net::Conn::open(Loop, std::exchange(Fd, -1), "127.0.0.1:1", "127.0.0.1:2");
        ASSERT_TRUE(conn);
        done(std::unique_ptr<net::Transport>(std::move(*conn)));
      });
    }
  } connector(loop, relay.take(0));
  SessionContext context{log.logger(), connector, "ws://relay.test/s", "t",
                         &slots,       {},        replays.fn()};
  context.Ws.Random = sevens;
  const std::optional<SessionEnd> end = runUntilEnd(loop, context);
  ASSERT_TRUE(end) << "still running after 5 s";
  EXPECT_EQ(end->Err.Text, "read: websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(replays.Started, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const std::string& entry : log.consoleEntries()) {
    EXPECT_EQ(entry.find("replay concurrency limit reached"), std::string::npos) << entry;
  }
}

// A pong that its write limit cuts short ends the session (nothing could follow it on the wire);
// the reconnect loop starts a new one, which delivers the next event.
TEST(Session, APongCutByItsWriteLimitEndsTheSessionAndTheNextOneDelivers) {
  LogCapture log(consoleLog());
  loop::EventLoop loop;
  std::vector<std::string> started;
  ScriptedConnector connector(loop);
  SessionContext context{log.logger(),
                         connector,
                         "ws://relay.test/s",
                         "t",
                         nullptr,
                         {},
                         [&](const event::WebhookEvent& ev, const std::function<void()>&) {
                           started.push_back(ev.ID);
                           loop.stop();
                         }};
  context.Ws.Random = sevens;
  context.Ws.ControlWriteTimeout = std::chrono::milliseconds(50);
  std::array<std::byte, 16> random{};
  random.fill(std::byte{7});
  const std::size_t request_size =
      ws::buildUpgradeRequest("/s", "relay.test", ws::makeKey(random)).size();
  connector
      .then([&](ScriptedConn& c) {
        // The relay stops reading 10 bytes into the pong of a ping with 100 bytes of payload.
        std::string ping = "\x89";
        ping.push_back(static_cast<char>(100));
        c.input(switchAnswer() + ping + std::string(100, 'p'));
        c.thenStayOpen().acceptOnly(request_size + 10);
      })
      .then([](ScriptedConn& c) {
        c.input(switchAnswer() + textFrame(R"({"id":"next"})")).thenStayOpen();
      });
  std::unique_ptr<Session> session;
  ReconnectLoop reconnect(
      log.logger(),
      [&](SessionEnded ended) {
        session = connect(loop, context, [&, ended = std::move(ended)](SessionEnd end) {
          loop.deleteSoon(std::move(session));
          ended(std::move(end));
        });
      },
      [&loop](std::chrono::seconds, std::function<void()> then) { loop.defer(std::move(then)); },
      2);
  loop.schedule(loop.now() + std::chrono::seconds(5), [&loop] { loop.stop(); });
  reconnect.start();
  loop.run();
  EXPECT_EQ(connector.Requests.size(), 2U);
  EXPECT_EQ(started, std::vector<std::string>{"next"});
  const auto entries = log.consoleEntries();
  ASSERT_EQ(entries.size(), 5U);
  EXPECT_EQ(entries[2],
            R"(WARN connection error, reconnecting {"error": "read: write tcp 127.0.0.1:1->)"
            R"(127.0.0.1:2: i/o timeout", "backoff": "1s"})");
}

TEST(ReconnectLoop, LogsEachEndWithTheWaitThatFollows) {
  LogCapture log(consoleLog());
  std::vector<std::int64_t> slept;
  int sessions = 0;
  ReconnectLoop reconnect(
      log.logger(),
      [&sessions](const SessionEnded& ended) {
        ++sessions;
        ended(SessionEnd{Error{"dial: refused"}, std::nullopt});
      },
      [&slept](std::chrono::seconds s, const std::function<void()>& then) {
        slept.push_back(s.count());
        then();
      },
      8);
  reconnect.start();
  EXPECT_EQ(sessions, 8);
  EXPECT_EQ(slept, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 60, 60}));
  const auto entries = log.consoleEntries();
  ASSERT_EQ(entries.size(), 8U);
  EXPECT_EQ(entries[0],
            R"(WARN connection error, reconnecting {"error": "dial: refused", "backoff": "1s"})");
  EXPECT_EQ(entries[6],
            R"(WARN connection error, reconnecting {"error": "dial: refused", "backoff": "1m0s"})");
}

}  // namespace
}  // namespace larkspur::relay
