#include "history/fetch_logs.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gzip.h"
#include "support/loop_client.h"
#include "support/recording_target.h"

namespace larkspur::history {
namespace {

using testsupport::gzipped;
using testsupport::httpResponse;
using testsupport::Recorded;
using testsupport::RecordingTarget;

constexpr std::string_view kChannel = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Runs fetchLogs into a temporary file; returns the error text or "ok", and what was printed.
std::pair<std::string, std::string> fetch(testsupport::LoopClient& client, std::string_view server,
                                          std::string_view channel = kChannel,
                                          std::size_t body_limit = kHistoryBodyLimit) {
  std::FILE* out = std::tmpfile();
  std::optional<Result<void>> outcome;
  fetchLogs(
      client.Http, server, channel, out, [&outcome](const Result<void>& r) { outcome = r; },
      body_limit);
  EXPECT_TRUE(testsupport::runUntil(client.Loop, [&] { return outcome.has_value(); }));
  const Result<void> result = outcome.value_or(fail("test: no outcome in time"));
  std::string printed(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(printed.data(), 1, printed.size(), out), printed.size());
  EXPECT_EQ(std::fclose(out), 0);
  return {result ? "ok" : result.error().Text, printed};
}

TEST(HistoryUrl, MapsSchemeAndReplacesPath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ws://relay:8080/ws?x=1#f", "c", "http://relay:8080/logs/c?x=1#f"},
      {"WSS://u:p@relay/", "c", "https://u:p@relay/logs/c"},
      {"http://relay", "c", "http://relay/logs/c"},
      {"ftp://relay/a", "c", "ftp://relay/logs/c"},
      {"ws://relay", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
       "http://relay/logs/%7B6ba7b810-9dad-11d1-80b4-00c04fd430c8%7D"},
      {"ws://relay", "urn:uuid:6ba7b810", "http://relay/logs/urn:uuid:6ba7b810"},
      {"localhost:8080", "c", "localhost:8080"},
  };
  for (const auto& [server, channel, want] : cases) {
    auto got = historyUrl(server, channel);
    ASSERT_TRUE(got) << server << ": " << got.error().Text;
    EXPECT_EQ(*got, want) << server;
  }
  EXPECT_EQ(historyUrl(":relay", "c").error().Text,
            R"(parse server URL: parse ":relay": missing protocol scheme)");
  EXPECT_EQ(historyUrl("ws://relay:x/", "c").error().Text,
            R"(parse server URL: parse "ws://relay:x/": invalid port ":x" after host)");
}

TEST(FetchLogs, SendsOnePlainGet) {
  RecordingTarget server([](const Recorded&) { return httpResponse(200, "[]"); });
  testsupport::LoopClient client;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(fetch(client, "ws://" + host + "/ws?token=t").first, "ok");
  EXPECT_EQ(fetch(client, "ws://us:pw@" + host).first, "ok");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].Head,
            "GET /logs/" + std::string(kChannel) + "?token=t HTTP/1.1\r\nHost: " + host +
                "\r\nUser-Agent: larkspur-client/0.1.9\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(got[1].Head, "GET /logs/" + std::string(kChannel) + " HTTP/1.1\r\nHost: " + host +
                             "\r\nUser-Agent: larkspur-client/0.1.9\r\n"
                             "Authorization: Basic dXM6cHc=\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(FetchLogs, PrintsTheListOrReportsWhyNot) {
  const std::string page = "  \n" + std::string(600, 'x');
  struct Case {
    std::string response;
    std::string error;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {httpResponse(200, "[]"), "ok", "[]\n"},
      {httpResponse(200, " null "), "ok", "null\n"},
      {httpResponse(200, "[] and then anything"), "ok", "[]\n"},
      {httpResponse(200, R"([{"ID":"1","method":"GET","path":"/a<b","headers":{}}])"), "ok",
       "[\n  {\n    \"id\": \"1\",\n    \"method\": \"GET\",\n    \"path\": \"/a\\u003cb\",\n"
       "    \"query\": \"\",\n    \"headers\": {},\n    \"body\": null\n  }\n]\n"},
      {httpResponse(200, gzipped("[]"), "Content-Encoding: gzip\r\n"), "ok", "[]\n"},
      {httpResponse(200, ""), "decode logs: EOF", ""},
      {httpResponse(200, "[{"), "decode logs: unexpected EOF", ""},
      {httpResponse(204), "server error 204: ", ""},
      {httpResponse(404, page), "server error 404: " + std::string(509, 'x'), ""},
      {httpResponse(201, "[]"), "server error 201: []", ""},
      {httpResponse(302, " moved\t"), "server error 302: moved", ""},
  };
  for (const auto& c : cases) {
    RecordingTarget server([&](const Recorded&) { return c.response; });
    testsupport::LoopClient client;
    const auto [error, printed] = fetch(client, server.url());
    EXPECT_EQ(error, c.error) << c.response;
    EXPECT_EQ(printed, c.printed) << c.response;
  }
}

// The bound holds for the bytes as they come and for what gzip makes of them; past it nothing is
// printed and nothing more is read, and the client carries on with a new connection.
TEST(FetchLogs, AnAnswerPastTheBoundFailsWithTheBound) {
  constexpr std::size_t kLimit = 1000;
  const std::string at_limit = "[" + std::string(kLimit - 2, ' ') + "]";
  const std::string past_limit = "[" + std::string(kLimit - 1, ' ') + "]";
  const std::string gzip = "Content-Encoding: gzip\r\n";
  // Announces far more than it sends, then closes: read to its end, this would be cut short.
  const std::string endless =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n[" + std::string(1500, ' ');
  const std::string over = "http: response body larger than 1000 bytes";
  struct Case {
    std::string response;
    std::string error;  // after `fetch logs: Get "<url>": `; "ok" for none
  };
  const std::vector<Case> cases = {
      {httpResponse(200, at_limit), "ok"},
      {httpResponse(200, past_limit), over},
      {httpResponse(200, gzipped(at_limit), gzip), "ok"},
      {httpResponse(200, gzipped(past_limit + std::string(1 << 20, ' ')), gzip), over},
      {endless + std::string(RecordingTarget::kClose), over},
      {httpResponse(404, std::string(1500, 'x')), over},
  };
  for (const auto& c : cases) {
    RecordingTarget server([&](const Recorded&) { return c.response; });
    testsupport::LoopClient client;
    const auto [error, printed] = fetch(client, server.url(), kChannel, kLimit);
    const std::string url = server.url() + "/logs/" + std::string(kChannel);
    EXPECT_EQ(error, c.error == "ok" ? "ok" : "fetch logs: Get \"" + url + "\": " + c.error)
        << c.response.substr(0, 80);
    EXPECT_EQ(printed, c.error == "ok" ? "[]\n" : "") << c.response.substr(0, 80);
  }

  // The connection of an answer given up is never used again.
  int answered = 0;
  RecordingTarget server(
      [&](const Recorded&) { return httpResponse(200, ++answered == 1 ? past_limit : at_limit); });
  testsupport::LoopClient client;
  EXPECT_EQ(fetch(client, server.url(), kChannel, kLimit).first.substr(0, 10), "fetch logs");
  const auto [error, printed] = fetch(client, server.url(), kChannel, kLimit);
  EXPECT_EQ(error + " " + printed, "ok []\n");
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_NE(got[0].Connection, got[1].Connection);
}

TEST(FetchLogs, RequestFailuresNameTheHistoryUrl) {
  testsupport::LoopClient client;
  const int closed_port = RecordingTarget().port();  // closed again at the semicolon
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://u:pw@relay/x", R"(fetch logs: Get "ftp://u:***@relay/logs/c": )"
                             R"(unsupported protocol scheme "ftp")"},
      {"localhost:8080", R"(fetch logs: Get "localhost:8080": unsupported protocol scheme )"
                         R"("localhost")"},
      {"ws:///x", R"(fetch logs: Get "http:///logs/c": http: no Host in request URL)"},
      {":x", R"(parse server URL: parse ":x": missing protocol scheme)"},
  };
  for (const auto& [server, want] : cases) {
    const auto [error, printed] = fetch(client, server, "c");
    EXPECT_EQ(error, want);
    EXPECT_EQ(printed, "");
  }
  const auto [error, printed] =
      fetch(client, "ws://u:secret@127.0.0.1:" + std::to_string(closed_port), "c");
  const std::string prefix =
      "fetch logs: Get \"http://u:***@127.0.0.1:" + std::to_string(closed_port) + "/logs/c\": ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace larkspur::history
