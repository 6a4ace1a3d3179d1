#include "relay/replay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loop_client.h"
#include "support/recording_target.h"

namespace larkspur::relay {
namespace {

using testsupport::httpResponse;
using testsupport::LogCapture;
using testsupport::Recorded;
using testsupport::RecordingTarget;
using namespace std::chrono_literals;

// A JSON logger at the time 0, writing into memory.
log::Options jsonLog(log::Level threshold = log::Level::Debug) {
  log::Options options;
  // Debug by default, so the "replay event" entry written before sending is captured too.
  options.Threshold = threshold;
  options.LineFormat = log::Format::Json;
  options.Clock = [] { return std::int64_t{0}; };
  return options;
}

// Replays and waits until `done` has run.
void replayAndWait(testsupport::LoopClient& client, log::Logger& log, std::string_view target,
                   event::WebhookEvent event) {
  bool finished = false;
  replay(client.Http, log, target, std::move(event), [&] { finished = true; });
  ASSERT_TRUE(testsupport::runUntil(
      client.Loop, [&] { return finished; }, 10s));
}

TEST(RequestUrl, TrailingSlashesGoAndTheQueryIsAppendedAsIs) {
  // The target and query are joined as plain text: a target that already has "?a=1" gets a second
  // "?", and a "#" in the query is kept.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://h/hook/", "a=1", "http://h/hook?a=1"},
      {"http://h:8080///", "", "http://h:8080"},
      {"http://h/p", "?x", "http://h/p??x"},
      {"http://h/p?a=1", "b=2#frag", "http://h/p?a=1?b=2#frag"},
      {"", "", ""},
  };
  for (const auto& [target, query, want] : cases) EXPECT_EQ(requestUrl(target, query), want);
}

TEST(MaskedHeaders, HidesCredentialValuesOnly) {
  const std::optional<HeaderMap> in = HeaderMap{{"authorization", {{"Basic x", "y"}}},
                                                {"Proxy-Authorization", std::nullopt},
                                                {"COOKIE", std::vector<std::string>{}},
                                                {"X-Other", {{"visible"}}}};
  const std::optional<HeaderMap> want = HeaderMap{{"authorization", {{"***", "***"}}},
                                                  {"Proxy-Authorization", std::nullopt},
                                                  {"COOKIE", std::vector<std::string>{}},
                                                  {"X-Other", {{"visible"}}}};
  EXPECT_EQ(maskedHeaders(in), want);
  EXPECT_EQ(maskedHeaders(std::nullopt), std::nullopt);
}

TEST(Replay, ForwardsTheEventAndLogsTheStatus) {
  RecordingTarget target([](const Recorded&) { return httpResponse(500, "oops"); });
  testsupport::LoopClient client;
  LogCapture capture(jsonLog());
  event::WebhookEvent ev;
  ev.ID = "e1";
  ev.Method = "POST";
  ev.Path = "/original/path";
  ev.Query = "a=1";
  ev.Headers = HeaderMap{{"x-request-id", {{"r1"}}},
                         {"X-Request-ID", {{"r2"}}},
                         {"x-larkspur-client", {{"forged"}}},
                         {"Host", {{"elsewhere"}}},
                         {"Authorization", {{"Bearer secret"}}},
                         {"X-None", std::nullopt},
                         {"X-Empty-List", std::vector<std::string>{}}};
  ev.Body = "hi";
  const std::string base = "http://u:pw@127.0.0.1:" + std::to_string(target.port());
  replayAndWait(client, capture.logger(), base + "/hook/", ev);

  const auto got = target.requests();
  ASSERT_EQ(got.size(), 1U);
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  // The two spellings of one name end up under one canonical name, in either order.
  const std::string head = got[0].Head;
  const bool r1_first = head.find("X-Request-Id: r1") < head.find("X-Request-Id: r2");
  const std::string ids = r1_first ? "X-Request-Id: r1\r\nX-Request-Id: r2\r\n"
                                   : "X-Request-Id: r2\r\nX-Request-Id: r1\r\n";
  EXPECT_EQ(head, "POST /hook?a=1 HTTP/1.1\r\nHost: " + host +
                      "\r\nUser-Agent: larkspur-client/0.1.9\r\nContent-Length: 2\r\n"
                      "Authorization: Bearer secret\r\nX-Larkspur-Client: 0.1.9\r\n" +
                      ids + "Accept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(got[0].Body, "hi");

  const std::string shown = "http://u:***@" + host + "/hook?a=1";
  const auto entries = capture.jsonEntries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0],
            R"("msg":"replay event","id":"e1","method":"POST","url":")" + shown +
                R"(","headers":{"Authorization":["***"],"Host":["elsewhere"],"X-Empty-List":[],)"
                R"("X-None":null,"X-Request-ID":["r2"],"x-larkspur-client":["forged"],)"
                R"("x-request-id":["r1"]},"body":"hi")");
  EXPECT_EQ(entries[1],
            R"("msg":"replay","id":"e1","method":"POST","url":")" + shown + R"(","status":500)");
}

TEST(Replay, EachFailureEndsInOneErrorEntry) {
  RecordingTarget target;
  testsupport::LoopClient client;
  struct Case {
    std::string method;
    std::string target;
    std::optional<HeaderMap> headers;
    std::string want;
  };
  const std::string base = target.url();
  const std::vector<Case> cases = {
      {"GE T", base, std::nullopt,
       R"("msg":"replay build request error","id":"e2","error":"net/http: invalid method \"GE T\"")"},
      {"GET", "127.0.0.1:8080", std::nullopt,
       R"("msg":"replay build request error","id":"e2","error":"parse \"127.0.0.1:8080\": )"
       R"(first path segment in URL cannot contain colon")"},
      {"", "localhost:8080", std::nullopt,
       R"("msg":"replay forward error","id":"e2","url":"localhost:8080",)"
       R"("error":"Get \"localhost:8080\": unsupported protocol scheme \"localhost\"")"},
      {"post", base, HeaderMap{{"X-A", {{"a\r\nb"}}}},
       R"("msg":"replay forward error","id":"e2","url":")" + base + R"(","error":"post \")" + base +
           R"(\": net/http: invalid header field value for \"X-A\"")"},
  };
  for (const auto& c : cases) {
    LogCapture capture(jsonLog(log::Level::Info));
    event::WebhookEvent ev;
    ev.ID = "e2";
    ev.Method = c.method;
    ev.Headers = c.headers;
    replayAndWait(client, capture.logger(), c.target, ev);
    EXPECT_EQ(capture.jsonEntries(), std::vector<std::string>{c.want}) << c.method << c.target;
  }
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
}  // namespace larkspur::relay
