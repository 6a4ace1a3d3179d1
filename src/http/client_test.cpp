#include "http/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/gzip.h"
#include "support/loopback.h"
#include "support/recording_target.h"
#include "support/thread_server.h"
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

// A loopback peer for one connection that answers from a script: it waits for the request head,
// then writes each piece after its delay, then waits a little for the client to close.
class ScriptedPeer {
 public:
  struct Piece {
    std::chrono::milliseconds Delay;
    std::string Bytes;
  };

  explicit ScriptedPeer(std::vector<Piece> script) : script_(std::move(script)) {}
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    for (const auto& piece : script_) {
      std::this_thread::sleep_for(piece.Delay);
      ::send(fd, piece.Bytes.data(), piece.Bytes.size(), MSG_NOSIGNAL);
    }
    pollfd q{fd, POLLIN, 0};
    ::poll(&q, 1, 2000);
  }

  std::vector<Piece> script_;
  testsupport::ThreadServer server_{1, [this](int fd) { serve(fd); }};  // last: uses script_
};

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

TEST(Client, SilentTargetFailsAfterTheSilenceLimit) {
  RecordingTarget target([](const Recorded&) { return std::string(RecordingTarget::kNoAnswer); });
  ClientOptions options;
  options.SilenceLimit = 1s;
  Client client(options);
  const auto started = std::chrono::steady_clock::now();
  auto result = client.sendAndWait(req("GET", target.url() + "/"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text, "Get \"" + target.url() + "/\": http: no byte received for 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The silence limit counts from the last byte received, not over the whole answer.
TEST(Client, ATricklingAnswerOutlastsTheSilenceLimit) {
  ScriptedPeer peer({{0ms, "HTTP/1.1 200 OK\r\nContent-"},
                     {600ms, "Length: 3\r\n\r\n"},
                     {600ms, "a"},
                     {600ms, "b"},
                     {600ms, "c"}});
  ClientOptions options;
  options.SilenceLimit = 1s;
  Client client(options);
  auto result = client.sendAndWait(req("GET", peer.url() + "/"), keepAll());
  ASSERT_TRUE(result) << result.error().Text;
  EXPECT_EQ(result->Body, "abc");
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

// A kept connection that the target closes while the answer is awaited: the request goes out
// again on a new connection when sending it twice does no harm, and only then.
TEST(Client, SendsAgainOnANewConnectionOnlyWhenThatIsSafe) {
  std::mutex mutex;
  std::set<std::string> seen;
  RecordingTarget target([&](const Recorded& r) {
    const std::string line = r.Head.substr(0, r.Head.find("\r\n"));
    const std::lock_guard lock(mutex);
    if (line.find(" /warm ") != std::string::npos || !seen.insert(line).second) {
      return httpResponse(200);
    }
    return std::string(RecordingTarget::kClose);  // the first arrival of each other request
  });
  struct Case {
    std::string method;
    std::string path;
    Header headers;
    bool kept;  // sent on a connection that carried a request before
    bool again;
  };
  const std::vector<Case> cases = {
      {"GET", "/get", {}, true, true},
      {"", "/empty-method", {}, true, true},
      {"HEAD", "/head", {}, true, true},
      {"OPTIONS", "/options", {}, true, true},
      {"POST", "/post", {}, true, false},
      {"DELETE", "/delete", {}, true, false},
      {"POST", "/key", {{"Idempotency-Key", {"k1"}}}, true, true},
      {"PATCH", "/x-key", {{"X-Idempotency-Key", {"k2"}}}, true, true},
      {"GET", "/new-connection", {}, false, false},
  };
  for (const auto& c : cases) {
    Client client;
    if (c.kept) {
      ASSERT_TRUE(client.sendAndWait(req("GET", target.url() + "/warm")));
    }
    auto result = client.sendAndWait(req(c.method, target.url() + c.path, c.headers, "body"));
    std::size_t arrivals = 0;
    for (const auto& r : target.requests()) {
      if (r.Head.find(" " + c.path + " ") != std::string::npos) ++arrivals;
    }
    if (c.again) {
      EXPECT_TRUE(result) << c.path << ": " << result.error().Text;
      EXPECT_EQ(arrivals, 2U) << c.path;
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().Text,
                operationName(c.method) + " \"" + target.url() + c.path + "\": EOF");
      EXPECT_EQ(arrivals, 1U) << c.path;
    }
  }
}

// A kept connection that the target closed while it was idle is never written to: the next
// request, whatever its method, goes out once on a new connection.
TEST(Client, AConnectionClosedWhileIdleIsNotUsedAgain) {
  RecordingTarget target([](const Recorded& r) {
    if (r.Head.find(" /bye ") != std::string::npos) {
      return httpResponse(200) + std::string(RecordingTarget::kClose);
    }
    return httpResponse(200);
  });
  for (const std::string method : {"GET", "POST"}) {
    Client client;
    ASSERT_TRUE(client.sendAndWait(req("GET", target.url() + "/bye")));
    for (int i = 0; i < 200 && client.openConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client.openConnections(), 0U);
    auto result = client.sendAndWait(req(method, target.url() + "/after", {}, "body"));
    ASSERT_TRUE(result) << result.error().Text;
    EXPECT_EQ(result->Status, 200);
  }
  EXPECT_EQ(target.requests().size(), 4U);
}

// An answer that comes with the target's FIN leaves a connection that nothing may be written to
// again, even though the answer did not say "close": a request waiting for a connection goes out
// on a new one, once.
TEST(Client, AnAnswerThatComesWithTheTargetsCloseEndsItsConnection) {
  std::mutex mutex;
  std::vector<std::string> lines;  // "<connection> <request line>", as they arrive
  std::promise<void> first_arrived;
  std::promise<void> answer_first;
  std::atomic<int> accepted{0};
  const auto read_head = [](int fd) {
    std::string head;
    char buffer[4096];
    for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  };
  testsupport::ThreadServer server(2, [&](int fd) {
    const int n = ++accepted;
    for (int exchange = 0; exchange < 2; ++exchange) {
      const std::string head = read_head(fd);
      if (head.empty()) return;
      {
        const std::lock_guard lock(mutex);
        lines.push_back(std::to_string(n) + " " + head.substr(0, head.find("\r\n")));
      }
      if (n == 1 && exchange > 0) return;  // written to after its close: no answer
      const std::string answer = httpResponse(200, "ok");
      if (n == 1) {
        first_arrived.set_value();
        answer_first.get_future().wait();
        // Held back by MSG_MORE, the answer leaves in one segment with the FIN.
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_MORE);
        ::shutdown(fd, SHUT_WR);
      } else {
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ClientOptions options;
  options.EagerConnections = 1;  // the second request waits for the first's connection
  options.StallBeforeMore = 20s;
  Client client(options);
  std::promise<Result<Response>> first;
  client.send(req("GET", base + "/first"), {},
              [&](Result<Response> r) { first.set_value(std::move(r)); });
  ASSERT_EQ(first_arrived.get_future().wait_for(10s), std::future_status::ready);
  std::promise<Result<Response>> second;
  client.send(req("POST", base + "/second", {}, "body"), {},
              [&](Result<Response> r) { second.set_value(std::move(r)); });
  // Requests begin in order on the client's loop: once this one has failed, the second waits.
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  ASSERT_FALSE(client.sendAndWait(req("GET", closed + "/barrier")));
  answer_first.set_value();

  auto one = first.get_future().get();
  ASSERT_TRUE(one) << one.error().Text;
  auto two_future = second.get_future();
  ASSERT_EQ(two_future.wait_for(10s), std::future_status::ready);
  auto two = two_future.get();
  ASSERT_TRUE(two) << two.error().Text;
  EXPECT_EQ(two->Status, 200);
  const std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"1 GET /first HTTP/1.1", "2 POST /second HTTP/1.1"}));
}

TEST(Client, KeepsAtMostTwoIdleConnectionsPerDestination) {
  RecordingTarget target;
  target.holdUntil(50);  // answers only once all 50 are waiting, so each has its own connection
  Client client;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 50; ++i) {
    client.send(req("GET", target.url() + "/"), {}, [&](const Result<Response>& r) {
      EXPECT_TRUE(r);
      if (++done == 50) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(target.connectionsAccepted(), 50);
  for (int i = 0; i < 200 && target.connectionsOpen() > 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(target.connectionsOpen(), 2);
  EXPECT_EQ(client.openConnections(), 2U);

  target.holdUntil(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.sendAndWait(req("GET", target.url() + "/")));
  EXPECT_EQ(target.connectionsAccepted(), 50);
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

// Requests never wait for one another: a burst is on the wire at once (the target answers only
// when every request has arrived), and a target that never answers holds nothing back.
TEST(Client, ABurstIsOnTheWireAtOnce) {
  RecordingTarget target;
  constexpr int kBurst = 256;
  target.holdUntil(kBurst);
  Client client;
  ASSERT_TRUE(sendBurst(client, target.url() + "/", kBurst, 30s));
  EXPECT_EQ(target.requests().size(), static_cast<std::size_t>(kBurst));

  RecordingTarget silent([](const Recorded&) { return std::string(RecordingTarget::kNoAnswer); });
  std::atomic<int> closed{0};
  {
    Client waiting;
    for (int i = 0; i < 100; ++i) {
      waiting.send(req("GET", silent.url() + "/"), {}, [&](const Result<Response>& r) {
        if (!r && r.error().Text.ends_with(": http: client closed")) ++closed;
      });
    }
    EXPECT_TRUE(silent.waitForRequests(100, 20s));
    EXPECT_EQ(silent.connectionsAccepted(), 100);
  }
  EXPECT_EQ(closed, 100);

  // The bound is on connections being opened, not on those in use: opened one at a time, 20
  // more requests to the silent target are all on the wire.
  ClientOptions one_at_a_time;
  one_at_a_time.MaxOpeningPerDestination = 1;
  Client serial(one_at_a_time);
  for (int i = 0; i < 20; ++i) serial.send(req("GET", silent.url() + "/"), {}, nullptr);
  EXPECT_TRUE(silent.waitForRequests(120, 20s));
  EXPECT_EQ(silent.connectionsAccepted(), 120);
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

TEST(Client, ClosesConnectionsIdleForTheIdleTimeout) {
  RecordingTarget target;
  ClientOptions options;
  options.IdleTimeout = 1s;
  Client client(options);
  ASSERT_TRUE(client.sendAndWait(req("GET", target.url() + "/")));
  EXPECT_EQ(target.connectionsOpen(), 1);
  for (int i = 0; i < 100 && target.connectionsOpen() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(target.connectionsOpen(), 0);
  EXPECT_EQ(client.openConnections(), 0U);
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
