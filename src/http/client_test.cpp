#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gzip.h"
#include "support/loop_client.h"
#include "support/loopback.h"
#include "support/recording_target.h"
#include "support/tunnel_proxy.h"

namespace larkspur::http {
namespace {

using testsupport::gzipped;
using testsupport::httpResponse;
using testsupport::LoopClient;
using testsupport::Recorded;
using testsupport::RecordingTarget;
using testsupport::runUntil;
using namespace std::chrono_literals;

Request req(const std::string& method, const std::string& url, const HeaderSet& headers = {},
            std::string body = "") {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text);
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) addHeader(r->Headers, name, v);
  }
  return std::move(*r);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

SendOptions keepAll() {
  return {[](int) { return std::size_t{1} << 20; }};
}

TEST(Client, SendsTheExactRequestBytes) {
  struct Case {
    std::string method;
    std::string path;
    HeaderSet headers;
    std::string body;
    std::string head;  // {host} stands for 127.0.0.1:<port>
  };
  const std::string ua = "User-Agent: larkspur-client/0.1.9\r\n";
  const std::vector<Case> cases = {
      {"GET",
       "/hook",
       {},
       "",
       "GET /hook HTTP/1.1\r\nHost: {host}\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"",
       "/?a=1&b=%zz",
       {},
       "",
       "GET /?a=1&b=%zz HTTP/1.1\r\nHost: {host}\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"POST",
       "/p",
       {{"x-b", {"b"}},
        {"X-A", {"a"}},
        {"content-type", {"application/json"}},
        {"X-Dup", {"one", " two "}},
        {"X-Empty", {""}},
        {"Accept", {"text/plain"}}},
       R"({"a":1})",
       "POST /p HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Content-Length: 7\r\nAccept: text/plain\r\nContent-Type: application/json\r\n"
           "X-A: a\r\nX-B: b\r\nX-Dup: one\r\nX-Dup: two\r\nX-Empty: \r\n"
           "Accept-Encoding: gzip\r\n\r\n"},
      {"post",
       "/",
       {},
       "xyz",
       "post / HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Content-Length: 3\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"post",
       "/",
       {},
       "",
       "post / HTTP/1.1\r\nHost: {host}\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"PUT",
       "/",
       {},
       "",
       "PUT / HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"DELETE",
       "/",
       {},
       "",
       "DELETE / HTTP/1.1\r\nHost: {host}\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"PURGE",
       "/",
       {},
       std::string("a\0b\r\nc", 6),
       "PURGE / HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Content-Length: 6\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HEAD",
       "/",
       {{"Range", {"bytes=1-2"}}},
       "",
       "HEAD / HTTP/1.1\r\nHost: {host}\r\n" + ua + "Range: bytes=1-2\r\n\r\n"},
      {"GET",
       "/",
       {{"User-Agent", {"", "later"}}, {"Host", {"evil"}}},
       "",
       "GET / HTTP/1.1\r\nHost: {host}\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"GET",
       "/",
       {{"User-Agent", {" "}}},
       "",
       "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: \r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST",
       "/",
       {{"Content-Length", {"999"}}, {"Transfer-Encoding", {"chunked"}}},
       "0123456789",
       "POST / HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Content-Length: 10\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"GET",
       "/",
       {{"Accept-Encoding", {"br"}}, {"Connection", {"close"}}},
       "",
       "GET / HTTP/1.1\r\nHost: {host}\r\n" + ua +
           "Accept-Encoding: br\r\nConnection: close\r\n\r\n"},
  };
  RecordingTarget target;
  LoopClient client;
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto result = client.sendAndRun(req(c.method, target.url() + c.path, c.headers, c.body));
    ASSERT_TRUE(result) << result.error().Text;
    EXPECT_EQ(result->Status, 200);
    const auto got = target.requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].Head, replaceAll(c.head, "{host}", host)) << i;
    EXPECT_EQ(got[i].Body, c.body) << i;
  }

  auto with_user = client.sendAndRun(req("GET", "http://us%40r:p%3Ass@" + host + "/"));
  ASSERT_TRUE(with_user);
  EXPECT_EQ(target.requests().back().Head,
            "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
                "Authorization: Basic dXNAcjpwOnNz\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(Client, WaitsAboutASecondForContinueThenSendsTheBody) {
  RecordingTarget target;
  LoopClient client;
  auto result =
      client.sendAndRun(req("POST", target.url() + "/", {{"Expect", {"100-continue"}}}, "body"));
  ASSERT_TRUE(result) << result.error().Text;
  const auto got = target.requests();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].Body, "body");
  EXPECT_GE(got[0].HeadToBody, 900ms);
  EXPECT_LT(got[0].HeadToBody, 3s);
}

TEST(Client, TakesA417AsFinalInsteadOfSendingAgain) {
  RecordingTarget target([](const Recorded&) { return httpResponse(417, "no"); });
  target.answerBeforeBody(true);
  LoopClient client;
  auto result =
      client.sendAndRun(req("POST", target.url() + "/", {{"Expect", {"100-continue"}}}, "body"));
  ASSERT_TRUE(result) << result.error().Text;
  EXPECT_EQ(result->Status, 417);
  EXPECT_EQ(target.requests().size(), 1U);
}

TEST(Client, FollowsRedirects) {
  RecordingTarget target([](const Recorded& r) {
    if (r.Head.find(" /moved ") != std::string::npos) {
      return httpResponse(301, "", "Location: /new\r\n");
    }
    if (r.Head.find(" /temp ") != std::string::npos) {
      return httpResponse(307, "", "Location: /new\r\n");
    }
    if (r.Head.find(" /loop ") != std::string::npos) {
      return httpResponse(302, "", "Location: /loop\r\n");
    }
    if (r.Head.find(" /bad ") != std::string::npos) {
      return httpResponse(302, "", "Location: http://[::1/x\r\n");
    }
    return httpResponse(201);
  });
  LoopClient client;
  const std::string base = target.url();
  const HeaderSet headers = {{"Content-Type", {"text/plain"}}};

  auto moved = client.sendAndRun(req("POST", base + "/moved", headers, "data"));
  ASSERT_TRUE(moved) << moved.error().Text;
  EXPECT_EQ(moved->Status, 201);
  auto got = target.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].Head, "GET /new HTTP/1.1\r\nHost: " + base.substr(7) +
                             "\r\nUser-Agent: larkspur-client/0.1.9\r\nReferer: " + base +
                             "/moved\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(got[1].Body, "");

  auto temp = client.sendAndRun(req("POST", base + "/temp", headers, "data"));
  ASSERT_TRUE(temp);
  got = target.requests();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[3].Head.substr(0, 20), "POST /new HTTP/1.1\r\n");
  EXPECT_NE(got[3].Head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(got[3].Body, "data");

  auto loop = client.sendAndRun(req("GET", base + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text, R"(Get "/loop": stopped after 10 redirects)");
  EXPECT_EQ(target.requests().size(), 4U + 11U);

  auto bad = client.sendAndRun(req("PUT", base + "/bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text, "Put \"" + base +
                                  "/bad\": failed to parse Location header \"http://[::1/x\": "
                                  "parse \"http://[::1/x\": missing ']' in host");
}

TEST(Client, UndoesOnlyTheGzipItAskedFor) {
  const std::string plain = R"([{"id":"1"}])";
  RecordingTarget target([&](const Recorded& r) {
    if (r.Head.find(" /deflate ") != std::string::npos) {
      return httpResponse(200, "raw", "Content-Encoding: deflate\r\n");
    }
    return httpResponse(200, gzipped(plain), "Content-Encoding: gzip\r\n");
  });
  LoopClient client;
  auto decoded = client.sendAndRun(req("GET", target.url() + "/gz"), keepAll());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Body, plain);
  EXPECT_FALSE(decoded->BodyError);

  auto other = client.sendAndRun(req("GET", target.url() + "/deflate"), keepAll());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Body, "raw");

  auto asked = client.sendAndRun(req("GET", target.url() + "/gz", {{"Accept-Encoding", {"gzip"}}}),
                                 keepAll());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Body, gzipped(plain));

  auto limited =
      client.sendAndRun(req("GET", target.url() + "/gz"), {[](int) { return std::size_t{3}; }});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Body, "[{\"");
}

TEST(Client, RefusalsAndFailuresCarryOperationAndUrl) {
  RecordingTarget target;
  const std::string base = target.url();
  LoopClient client;
  struct Case {
    Request request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {req("GET", base + "/", {{"X-A", {"a\nb"}}}),
       R"(Get ")" + base + R"(/": net/http: invalid header field value for "X-A")"},
      {req("post", base + "/", {{"Bad Name", {"v"}}}),
       R"(post ")" + base + R"(/": net/http: invalid header field name "Bad Name")"},
      {req("GET", "ftp://u:pw@h/x"), R"(Get "ftp://u:***@h/x": unsupported protocol scheme "ftp")"},
      {req("GET", "localhost:8080"),
       R"(Get "localhost:8080": unsupported protocol scheme "localhost")"},
      {req("DELETE", "http:///x"), R"(Delete "http:///x": http: no Host in request URL)"},
  };
  for (const auto& c : cases) {
    auto result = client.sendAndRun(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text, c.want);
  }
  EXPECT_TRUE(target.requests().empty());

  // A port nobody listens on: the cause is the dialer's, the prefix ours.
  const int closed_port = RecordingTarget().port();  // closed again at the semicolon
  auto refused = client.sendAndRun(
      req("GET", "http://u:secret@127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  const std::string prefix =
      "Get \"http://u:***@127.0.0.1:" + std::to_string(closed_port) + "/\": ";
  EXPECT_EQ(refused.error().Text.substr(0, prefix.size()), prefix);
  EXPECT_GT(refused.error().Text.size(), prefix.size());
}

TEST(Client, TakesAResponseHeadUpTo10MiB) {
  RecordingTarget target([](const Recorded& r) {
    const std::size_t size = (r.Head.find(" /9 ") != std::string::npos ? 9U : 11U) << 20U;
    return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') +
           "\r\nContent-Length: 2\r\n\r\nok";
  });
  LoopClient client;
  auto nine = client.sendAndRun(req("GET", target.url() + "/9"), keepAll());
  ASSERT_TRUE(nine) << nine.error().Text;
  EXPECT_EQ(nine->Status, 200);
  EXPECT_EQ(nine->Body, "ok");
  auto eleven = client.sendAndRun(req("GET", target.url() + "/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().Text,
            "Get \"" + target.url() + "/11\": response head larger than 10485760 bytes");
}

// Sends `count` POSTs to `url` at once, expecting each to succeed; true when all were answered
// within `limit`. The callbacks share what they count, so a late one still finds it.
bool sendBurst(LoopClient& client, const std::string& url, int count, std::chrono::seconds limit) {
  auto done = std::make_shared<int>(0);
  for (int i = 0; i < count; ++i) {
    client.Http.send(req("POST", url, {}, "x"), {}, [done](const Result<Response>& r) {
      EXPECT_TRUE(r);
      ++*done;
    });
  }
  return runUntil(
      client.Loop, [&] { return *done == count; }, limit);
}

// The client's end fails every request it was given, also one not begun yet and one sent from a
// callback during the end, each once; none begins afterwards and nothing leaks.
TEST(Client, ItsEndFailsRequestsNotBegunYet) {
  loop::EventLoop loop;
  net::Dialer dialer(loop);
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  std::vector<std::string> outcomes;
  {
    Client client(loop, dialer);
    client.send(req("GET", url + "/first"), {}, [&](const Result<Response>& r) {
      outcomes.push_back(r ? "ok" : r.error().Text);
      client.send(req("GET", url + "/during"), {}, [&](const Result<Response>& again) {
        outcomes.push_back(again ? "ok" : again.error().Text);
      });
    });
  }
  runUntil(
      loop, [] { return false; }, 50ms);  // a few turns: nothing may begin
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"Get \"" + url + "/first\": http: client closed",
                                      "Get \"" + url + "/during\": http: client closed"}));
}

// While answers keep coming, a burst waits for the connections they free instead of opening one
// connection per request.
TEST(Client, ABurstToAnAnsweringTargetReusesConnections) {
  RecordingTarget target;
  constexpr int kBurst = 3000;
  LoopClient client;
  ASSERT_TRUE(sendBurst(client, target.url() + "/", kBurst, 60s));
  // 64 right away, and 64 more each time the target (a test thread) stalls for 10 ms on a busy
  // machine: about 250 at worst under the sanitizers. One connection per waiting request gave
  // about 1,550.
  EXPECT_LE(client.Http.connectionsOpened(), std::size_t{kBurst} / 6);
}

// An event with 100,000 header names goes out whole, and a small request sent beside it is not
// held back behind it.
TEST(Client, SendsAHundredThousandHeaderNamesBesideASmallRequest) {
  RecordingTarget target;
  LoopClient client;
  Request big = req("POST", target.url() + "/big", {}, "x");
  std::vector<std::string> names;
  names.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) names.push_back("X-H" + std::to_string(i));
  std::sort(names.begin(), names.end());  // in order, each goes to the back of the set
  for (const auto& name : names) big.Headers.set(name, {"v"});
  std::optional<Result<Response>> big_done;
  client.Http.send(std::move(big), {}, [&](Result<Response> r) { big_done = std::move(r); });
  auto small = client.sendAndRun(req("GET", target.url() + "/small"));
  ASSERT_TRUE(small) << small.error().Text;
  ASSERT_TRUE(runUntil(client.Loop, [&] { return big_done.has_value(); }));
  ASSERT_TRUE(*big_done) << big_done->error().Text;
  for (const auto& r : target.requests()) {
    if (r.Head.find(" /big ") == std::string::npos) continue;
    std::size_t lines = 0;
    for (auto at = r.Head.find("\r\nX-H"); at != std::string::npos;
         at = r.Head.find("\r\nX-H", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 100'000U);
    EXPECT_NE(r.Head.find("\r\nX-H99999: v\r\n"), std::string::npos);
  }
}

TEST(Client, LimitsTheTlsHandshakeAndTheProxysConnectAnswer) {
  // Never answers: a ClientHello holds no empty line, a CONNECT request waits for ever.
  RecordingTarget silent([](const Recorded&) { return std::string(RecordingTarget::kNoAnswer); });
  ClientOptions options;
  options.Limits.TlsHandshake = 300ms;
  options.Limits.ConnectAnswer = 300ms;
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  LoopClient direct(options);
  auto handshake = direct.sendAndRun(req("GET", tls_url));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().Text, "Get \"" + tls_url + "\": tls: handshake: i/o timeout");

  options.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    return std::optional<url::Url>(*url::parse(silent.url()));
  };
  LoopClient proxied(options);
  auto connect = proxied.sendAndRun(req("GET", "https://target.test/"));
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().Text,
            "Get \"https://target.test/\": proxy: reading CONNECT answer: i/o timeout");
}

TEST(Client, GoesThroughAnHttpProxyWithItsCredentials) {
  RecordingTarget proxy;
  ClientOptions options;
  options.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    auto p = url::parse("http://pu:pw@127.0.0.1:" + std::to_string(proxy.port()));
    return std::optional<url::Url>(*p);
  };
  LoopClient client(options);
  auto result = client.sendAndRun(
      req("POST", "http://example.test:81/p?q=1", {{"Content-Type", {"application/json"}}}, "{}"));
  ASSERT_TRUE(result) << result.error().Text;
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].Head,
            "POST http://example.test:81/p?q=1 HTTP/1.1\r\nHost: example.test:81\r\n"
            "User-Agent: larkspur-client/0.1.9\r\nContent-Length: 2\r\n"
            "Content-Type: application/json\r\nProxy-Authorization: Basic cHU6cHc=\r\n"
            "Accept-Encoding: gzip\r\n\r\n");

  ClientOptions refusing;
  refusing.ChooseProxy = [](const url::Url&) -> Result<std::optional<url::Url>> {
    return fail("refused by policy");
  };
  LoopClient refused(refusing);
  auto error = refused.sendAndRun(req("GET", "http://example.test/"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().Text, R"(Get "http://example.test/": refused by policy)");
}

TEST(Client, GoesThroughASocks5ProxyThatResolvesTheName) {
  RecordingTarget target;
  testsupport::TunnelProxy socks(target.port());
  for (const std::string proxy_url : {"socks5://su:spw@127.0.0.1:", "socks5h://127.0.0.1:"}) {
    ClientOptions options;
    options.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
      return std::optional<url::Url>(*url::parse(proxy_url + std::to_string(socks.port())));
    };
    LoopClient client(options);
    auto result = client.sendAndRun(req("GET", "http://target.test:8081/s"));
    ASSERT_TRUE(result) << result.error().Text;
    EXPECT_EQ(
        target.requests().back().Head.rfind("GET /s HTTP/1.1\r\nHost: target.test:8081\r\n", 0),
        0U);
    const bool with_user = proxy_url.find('@') != std::string::npos;
    EXPECT_EQ(socks.greeting(), with_user ? "methods=0002 user=su pass=spw atyp=3 "
                                            "host=target.test port=8081"
                                          : "methods=00 atyp=3 host=target.test port=8081");
  }
}

}  // namespace
}  // namespace larkspur::http
