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
#include "support/recording_target.h"
#include "support/tunnel_proxy.h"

namespace larkspur::http {
namespace {

using testsupport::gzipped;
using testsupport::httpResponse;
using testsupport::Recorded;
using testsupport::RecordingTarget;
using namespace std::chrono_literals;

Request req(const std::string& method, const std::string& url, const Header& headers = {},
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
    Header headers;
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
  Client client;
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto result = client.sendAndWait(req(c.method, target.url() + c.path, c.headers, c.body));
    ASSERT_TRUE(result) << result.error().Text;
    EXPECT_EQ(result->Status, 200);
    const auto got = target.requests();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].Head, replaceAll(c.head, "{host}", host)) << i;
    EXPECT_EQ(got[i].Body, c.body) << i;
  }

  auto with_user = client.sendAndWait(req("GET", "http://us%40r:p%3Ass@" + host + "/"));
  ASSERT_TRUE(with_user);
  EXPECT_EQ(target.requests().back().Head,
            "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
                "Authorization: Basic dXNAcjpwOnNz\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(Client, WaitsAboutASecondForContinueThenSendsTheBody) {
  RecordingTarget target;
  Client client;
  auto result =
      client.sendAndWait(req("POST", target.url() + "/", {{"Expect", {"100-continue"}}}, "body"));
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
  Client client;
  auto result =
      client.sendAndWait(req("POST", target.url() + "/", {{"Expect", {"100-continue"}}}, "body"));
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
  Client client;
  const std::string base = target.url();
  const Header headers = {{"Content-Type", {"text/plain"}}};

  auto moved = client.sendAndWait(req("POST", base + "/moved", headers, "data"));
  ASSERT_TRUE(moved) << moved.error().Text;
  EXPECT_EQ(moved->Status, 201);
  auto got = target.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].Head, "GET /new HTTP/1.1\r\nHost: " + base.substr(7) +
                             "\r\nUser-Agent: larkspur-client/0.1.9\r\nReferer: " + base +
                             "/moved\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(got[1].Body, "");

  auto temp = client.sendAndWait(req("POST", base + "/temp", headers, "data"));
  ASSERT_TRUE(temp);
  got = target.requests();
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[3].Head.substr(0, 20), "POST /new HTTP/1.1\r\n");
  EXPECT_NE(got[3].Head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(got[3].Body, "data");

  auto loop = client.sendAndWait(req("GET", base + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text, R"(Get "/loop": stopped after 10 redirects)");
  EXPECT_EQ(target.requests().size(), 4U + 11U);

  auto bad = client.sendAndWait(req("PUT", base + "/bad"));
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
  Client client;
  auto decoded = client.sendAndWait(req("GET", target.url() + "/gz"), keepAll());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Body, plain);
  EXPECT_FALSE(decoded->BodyError);

  auto other = client.sendAndWait(req("GET", target.url() + "/deflate"), keepAll());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Body, "raw");

  auto asked = client.sendAndWait(req("GET", target.url() + "/gz", {{"Accept-Encoding", {"gzip"}}}),
                                  keepAll());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Body, gzipped(plain));

  auto limited =
      client.sendAndWait(req("GET", target.url() + "/gz"), {[](int) { return std::size_t{3}; }});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Body, "[{\"");
}

TEST(Client, RefusalsAndFailuresCarryOperationAndUrl) {
  RecordingTarget target;
  const std::string base = target.url();
  Client client;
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
    auto result = client.sendAndWait(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text, c.want);
  }
  EXPECT_TRUE(target.requests().empty());

  // A port nobody listens on: the cause is the dialer's, the prefix ours.
  const int closed_port = RecordingTarget().port();  // closed again at the semicolon
  auto refused = client.sendAndWait(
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
  Client client;
  auto nine = client.sendAndWait(req("GET", target.url() + "/9"), keepAll());
  ASSERT_TRUE(nine) << nine.error().Text;
  EXPECT_EQ(nine->Status, 200);
  EXPECT_EQ(nine->Body, "ok");
  auto eleven = client.sendAndWait(req("GET", target.url() + "/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().Text,
            "Get \"" + target.url() + "/11\": response head larger than 10485760 bytes");
}

// Sends `count` POSTs to `url` at once, expecting each to succeed; true when all were answered
// within `limit`. The callbacks share what they count, so a late one still finds it.
bool sendBurst(Client& client, const std::string& url, int count, std::chrono::seconds limit) {
  struct Progress {
    std::atomic<int> Done{0};
    std::promise<void> All;
  };
  auto progress = std::make_shared<Progress>();
  for (int i = 0; i < count; ++i) {
    client.send(req("POST", url, {}, "x"), {}, [progress, count](const Result<Response>& r) {
      EXPECT_TRUE(r);
      if (++progress->Done == count) progress->All.set_value();
    });
  }
  return progress->All.get_future().wait_for(limit) == std::future_status::ready;
}

// While answers keep coming, a burst waits for the connections they free instead of opening one
// connection per request.
TEST(Client, ABurstToAnAnsweringTargetReusesConnections) {
  RecordingTarget target;
  constexpr int kBurst = 3000;
  Client client;
  ASSERT_TRUE(sendBurst(client, target.url() + "/", kBurst, 60s));
  // 64 right away, and 64 more each time the target (a test thread) stalls for 10 ms on a busy
  // machine: about 250 at worst under the sanitizers. One connection per waiting request gave
  // about 1,550.
  EXPECT_LE(client.connectionsOpened(), std::size_t{kBurst} / 6);
}

// An event with 100,000 header names goes out whole, and a small request sent beside it is not
// held back behind it.
TEST(Client, SendsAHundredThousandHeaderNamesBesideASmallRequest) {
  RecordingTarget target;
  Client client;
  Request big = req("POST", target.url() + "/big", {}, "x");
  std::vector<std::string> names;
  names.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) names.push_back("X-H" + std::to_string(i));
  std::sort(names.begin(), names.end());  // in order, each goes to the back of the set
  for (auto& name : names) big.Headers[std::move(name)] = {"v"};
  std::promise<Result<Response>> big_done;
  client.send(std::move(big), {}, [&](Result<Response> r) { big_done.set_value(std::move(r)); });
  auto small = client.sendAndWait(req("GET", target.url() + "/small"));
  ASSERT_TRUE(small) << small.error().Text;
  auto big_result = big_done.get_future().get();
  ASSERT_TRUE(big_result) << big_result.error().Text;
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
  Client direct(options);
  auto handshake = direct.sendAndWait(req("GET", tls_url));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().Text, "Get \"" + tls_url + "\": tls: handshake: i/o timeout");

  options.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    return std::optional<url::Url>(*url::parse(silent.url()));
  };
  Client proxied(options);
  auto connect = proxied.sendAndWait(req("GET", "https://target.test/"));
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().Text,
            "Get \"https://target.test/\": proxy: reading CONNECT answer: i/o timeout");
}

TEST(Client, CallbacksRunOnceFromManyThreads) {
  RecordingTarget target;
  Client client;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> done{0};
  std::promise<void> all;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        client.send(req("POST", target.url() + "/", {}, "x"), {}, [&](const Result<Response>& r) {
          EXPECT_TRUE(r);
          if (++done == kThreads * kEach) all.set_value();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(target.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Client, GoesThroughAnHttpProxyWithItsCredentials) {
  RecordingTarget proxy;
  ClientOptions options;
  options.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    auto p = url::parse("http://pu:pw@127.0.0.1:" + std::to_string(proxy.port()));
    return std::optional<url::Url>(*p);
  };
  Client client(options);
  auto result = client.sendAndWait(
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
  Client refused(refusing);
  auto error = refused.sendAndWait(req("GET", "http://example.test/"));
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
    Client client(options);
    auto result = client.sendAndWait(req("GET", "http://target.test:8081/s"));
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
