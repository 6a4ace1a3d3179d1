#include "relay/session.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/reconnect.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"

namespace larkspur::relay {
namespace {

using testsupport::LogCapture;
using testsupport::ScriptedStream;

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

ws::OpenResult openedWith(std::unique_ptr<ScriptedStream> stream) {
  ws::OpenResult result;
  result.Conn.emplace(
      std::move(stream), std::string(), false,
      [](std::span<std::byte> out) {
        std::fill(out.begin(), out.end(), std::byte{7});
        return ok();
      },
      net::Clock::now);
  return result;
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

TEST(Session, RefusedUpgradeLogsStatusAndTrimmedReason) {
  LogCapture log(consoleLog());
  Replays replays;
  SessionSeams seams;
  seams.Replay = replays.fn();
  seams.Open = [](const std::string&) {
    ws::OpenResult r;
    r.Err = Error{"websocket: bad handshake"};
    r.Answer = ws::HttpAnswer{403, "forbidden\n"};
    return r;
  };
  const SessionEnd end = connect(log.logger(), "ws://u:secret@relay.test/subscribe/c",
                                 "http://localhost:8080", nullptr, seams);
  EXPECT_EQ(end.Err.Text, "dial: websocket: bad handshake (HTTP 403: forbidden)");
  EXPECT_FALSE(end.OpenFor);
  EXPECT_EQ(log.consoleEntries(),
            (std::vector<std::string>{
                R"(INFO client connecting {"url": "ws://u:***@relay.test/subscribe/c"})",
                R"(ERROR server rejected connection {"status": 403, "reason": "forbidden"})"}));
}

TEST(Session, RefusalReasonIsAtMost512BytesAndMayBeEmpty) {
  LogCapture log(consoleLog());
  SessionSeams seams;
  std::string body;
  seams.Open = [&body](const std::string&) {
    ws::OpenResult r;
    r.Err = Error{"websocket: bad handshake"};
    r.Answer = ws::HttpAnswer{404, body};
    return r;
  };
  EXPECT_EQ(connect(log.logger(), "ws://relay.test/x", "t", nullptr, seams).Err.Text,
            "dial: websocket: bad handshake (HTTP 404: )");
  body = "  " + std::string(1022, 'x');
  EXPECT_EQ(connect(log.logger(), "ws://relay.test/x", "t", nullptr, seams).Err.Text,
            "dial: websocket: bad handshake (HTTP 404: " + std::string(510, 'x') + ")");
}

TEST(Session, OtherOpeningFailuresAreWrappedWithoutAnEntry) {
  LogCapture log(consoleLog());
  SessionSeams seams;
  seams.Open = [](const std::string&) {
    ws::OpenResult r;
    r.Err = Error{"malformed ws or wss URL"};
    return r;
  };
  EXPECT_EQ(connect(log.logger(), "http://relay.test/x", "t", nullptr, seams).Err.Text,
            "dial: malformed ws or wss URL");
  EXPECT_EQ(log.consoleEntries().size(), 1U);  // only "client connecting"
}

TEST(Session, DispatchesEveryDecodedEventAndKeepsReadingPastBadOnes) {
  LogCapture log(consoleLog());
  Replays replays;
  auto stream = std::make_unique<ScriptedStream>();
  auto record = stream->record();
  stream->input(textFrame(R"({"id":"a","method":"POST"})"))
      .input(textFrame("not json"))
      .input(textFrame("{}"))
      .input(closeFrame("\x03\xE8"
                        "bye"));
  SessionSeams seams;
  seams.Replay = replays.fn();
  auto shared = std::make_shared<std::unique_ptr<ScriptedStream>>(std::move(stream));
  seams.Open = [shared](const std::string&) { return openedWith(std::move(*shared)); };
  const SessionEnd end =
      connect(log.logger(), "ws://relay.test/s", "http://u:pw@localhost:8080", nullptr, seams);
  EXPECT_EQ(end.Err.Text, "read: websocket: close 1000 (normal): bye");
  ASSERT_TRUE(end.OpenFor);
  EXPECT_TRUE(record->closed());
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
  auto stream = std::make_unique<ScriptedStream>();
  stream->input(textFrame(R"({"id":"first"})")).input(textFrame(R"({"id":"second"})"));
  SessionSeams seams;
  seams.Replay = replays.fn();
  auto shared = std::make_shared<std::unique_ptr<ScriptedStream>>(std::move(stream));
  seams.Open = [shared](const std::string&) { return openedWith(std::move(*shared)); };
  const SessionEnd end = connect(log.logger(), "ws://relay.test/s", "t", &slots, seams);
  EXPECT_EQ(end.Err.Text, "read: websocket: close 1006 (abnormal closure): unexpected EOF");
  ASSERT_EQ(replays.started.size(), 1U);
  EXPECT_EQ(log.consoleEntries().back(),
            R"(WARN replay concurrency limit reached, dropping event {"id": "second"})");
  // The slot stays taken after the session ended, until the replay finishes.
  EXPECT_EQ(slots.taken(), 1);
  replays.pending[0]();
  EXPECT_EQ(slots.taken(), 0);
}

TEST(ReconnectLoop, LogsEachEndWithTheWaitThatFollows) {
  LogCapture log(consoleLog());
  std::vector<long> slept;
  int sessions = 0;
  reconnectLoop(
      log.logger(),
      [&sessions] {
        ++sessions;
        return SessionEnd{Error{"dial: refused"}, std::nullopt};
      },
      [&slept](std::chrono::seconds s) { slept.push_back(s.count()); }, 8);
  EXPECT_EQ(sessions, 8);
  EXPECT_EQ(slept, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  const auto entries = log.consoleEntries();
  ASSERT_EQ(entries.size(), 8U);
  EXPECT_EQ(entries[0],
            R"(WARN connection error, reconnecting {"error": "dial: refused", "backoff": "1s"})");
  EXPECT_EQ(entries[6],
            R"(WARN connection error, reconnecting {"error": "dial: refused", "backoff": "1m0s"})");
}

}  // namespace
}  // namespace larkspur::relay
