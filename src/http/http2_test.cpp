// HTTP/2 over TLS against a local nghttpd, trusting a throwaway certificate through
// SSL_CERT_FILE; and against the HTTP/2 test peer over TLS, scripted to stall, trickle, refuse
// and go away.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/client.h"
#include "support/h2_peer.h"
#include "support/h2_tls_server.h"
#include "support/loop_client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/thread_server.h"
#include "support/tls_server.h"
#include "support/tunnel_proxy.h"

namespace larkspur::http {
namespace {

using namespace std::chrono_literals;

using testsupport::LoopClient;
using testsupport::runQuiet;
using testsupport::runUntil;

bool accepting(int port) {
  const int fd = testsupport::connectLoopback(static_cast<std::uint16_t>(port));
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// nghttpd on a loopback port with a fresh self-signed certificate; stopped by its PID.
class Nghttpd {
 public:
  Nghttpd() {
    char pattern[] = "/tmp/larkspur-h2-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    cert_ = dir_ + "/cert.pem";
    const std::string key = dir_ + "/key.pem";
    ready_ =
        runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}) == 0;
    if (!ready_) return;
    port_ = testsupport::closedLoopbackPort();
    log_ = dir_ + "/nghttpd.log";
    pid_ = testsupport::spawnProgram(
        {"nghttpd", "-v", "-a", "127.0.0.1", "-d", dir_, std::to_string(port_), key, cert_}, log_);
    ready_ = pid_ > 0;
    for (int i = 0; ready_ && i < 100 && !accepting(port_); ++i) std::this_thread::sleep_for(50ms);
    ready_ = ready_ && accepting(port_);
  }
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    runQuiet({"rm", "-rf", dir_});
  }
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  // A file that the server then serves under "/<name>".
  void addFile(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  const std::string& cert() const { return cert_; }
  // Makes this certificate the only root that clients started from now on trust. Both variables
  // are set for every process here; the tests decide them themselves.
  void trustAlone() const {
    ::setenv("SSL_CERT_FILE", cert_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("SSL_CERT_DIR");                   // NOLINT(concurrency-mt-unsafe)
  }
  std::string base() const { return "https://localhost:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::string cert_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

using testsupport::H2Peer;
using testsupport::H2TlsServer;

// What the threads of a server below note down, for the test to read.
class Notes {
 public:
  void add(std::string note) {
    const std::lock_guard lock(mutex_);
    notes_.push_back(std::move(note));
  }
  std::vector<std::string> sorted() const {
    const std::lock_guard lock(mutex_);
    auto copy = notes_;
    std::sort(copy.begin(), copy.end());
    return copy;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;  // guarded by mutex_
};

H2Peer::Answer held(std::string body) {
  return {.Status = 200,
          .Fields = {},
          .Body = std::move(body),
          .Informational = false,
          .Trailers = false,
          .Hold = true};
}

// An HTTP/2 server over TLS on a loopback port, trusted through the environment. The path decides
// the answer: "/quiet" gets none, "/stall" its head and then nothing, "/trickle" the body "abcde"
// one byte every 400 ms, any other path 200 "ok". It notes every stream the client resets.
class StallingServer {
 public:
  int port() const { return server_.port(); }
  // "<path> <code>" for each stream that the client reset, sorted.
  std::vector<std::string> resets() const { return resets_.sorted(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A stream that trickles: the bytes still to come, the next one at `Next`.
  struct Trickle {
    std::int32_t Id = 0;
    std::string Left;
    Clock::time_point Next{};
  };

  H2TlsServer::Script make() {
    auto peer = std::make_unique<H2Peer>();
    H2Peer* p = peer.get();
    auto trickles = std::make_shared<std::vector<Trickle>>();
    p->OnRequest = [p, trickles](std::int32_t id) {
      const std::string path = p->Requests[id].path();
      if (path == "/quiet") return;
      if (path == "/stall") return p->respond(id, held(""));
      if (path == "/trickle") {
        p->respond(id, held("a"));
        trickles->push_back({id, "bcde", Clock::now() + 400ms});
        return;
      }
      p->respond(id, "ok");
    };
    p->OnReset = [this, p](std::int32_t id) {
      resets_.add(p->Requests[id].path() + " " +
                  nghttp2_http2_strerror(p->Requests[id].Reset.value_or(0)));
    };
    auto tick = [p, trickles] {
      for (Trickle& t : *trickles) {
        if (t.Left.empty() || Clock::now() < t.Next) continue;
        p->more(t.Id, t.Left.substr(0, 1), t.Left.size() == 1);
        t.Left.erase(0, 1);
        t.Next = Clock::now() + 400ms;
      }
    };
    return {std::move(peer), tick};
  }

  Notes resets_;
  // Last: its threads use the members above.
  H2TlsServer server_{[this](std::size_t) { return make(); }};
};

// An HTTP/2 server over TLS on a loopback port, as nginx with `http2_max_concurrent_streams 2`
// and `keepalive_requests 3` behaves: it announces a limit of 2 streams, refuses a stream beyond
// it (RST_STREAM, REFUSED_STREAM), and after the third request of a connection sends GOAWAY
// with that request's id as the last, ignores later streams and closes once its streams are
// done. The first connection's SETTINGS frame waits 300 ms, so that requests queue before it.
// Every answer is 200 "ok".
class LimitedServer {
 public:
  static constexpr std::size_t kStreams = 2;
  static constexpr std::size_t kRequestsPerConnection = 3;

  int port() const { return server_.port(); }
  std::size_t connections() const { return server_.connections(); }
  std::size_t resets() const { return resets_; }  // RST_STREAM frames sent either way
  // The paths answered, sorted.
  std::vector<std::string> answered() const { return answered_.sorted(); }

 private:
  H2TlsServer::Script make(std::size_t index) {
    auto peer = std::make_unique<H2Peer>(
        H2Peer::Options{.Settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kStreams}},
                        .HoldSettings = index == 0});
    H2Peer* p = peer.get();
    auto answered = std::make_shared<std::size_t>(0);
    p->OnRequest = [this, p, answered](std::int32_t id) {
      if (*answered == kRequestsPerConnection) return;  // going away
      if (p->openStreams() > kStreams) {
        ++resets_;
        return p->reset(id, NGHTTP2_REFUSED_STREAM);
      }
      answered_.add(p->Requests[id].path());
      p->respond(id, "ok");
      if (++*answered == kRequestsPerConnection) p->goAway(id);
    };
    p->OnReset = [this](std::int32_t) { ++resets_; };
    std::function<void()> tick;
    if (index == 0) {
      tick = [p, start = std::chrono::steady_clock::now()] {
        if (std::chrono::steady_clock::now() - start >= 300ms) p->sendSettings();
      };
    }
    return {std::move(peer), tick};
  }

  std::atomic<std::size_t> resets_{0};
  Notes answered_;
  // Last: its threads use the members above.
  H2TlsServer server_{[this](std::size_t index) { return make(index); }};
};

Request req(const std::string& method, const std::string& url, HeaderSet headers,
            std::string body = "") {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r);
  r->Headers = std::move(headers);
  return std::move(*r);
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Http2, NegotiatedByAlpnWithTheSameFieldsAndRefusingConnectionHeaders) {
  Nghttpd server;
  ASSERT_TRUE(server.ready()) << "nghttpd or openssl missing";
  server.trustAlone();
  LoopClient client;
  const std::string base = server.base();

  auto sent = client.sendAndRun(req("POST", base + "/hook?q=1",
                                    {{"Content-Type", {"application/json"}},
                                     {"Connection", {"keep-alive"}},
                                     {"Trailer", {"X-T"}},
                                     {"X-Dup", {"one", "two"}}},
                                    "{}"));
  ASSERT_TRUE(sent) << sent.error().Text;
  EXPECT_EQ(sent->Status, 404);  // nghttpd serves files; none is there
  const std::string log = server.log();
  for (const char* field :
       {":method: POST", ":path: /hook?q=1", ":scheme: https",
        ":authority: localhost:", "user-agent: larkspur-client/0.1.9", "content-length: 2",
        "content-type: application/json", "x-dup: one", "x-dup: two", "accept-encoding: gzip"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(log.find("connection:"), std::string::npos);

  // An empty value still travels as a field of its own, even right after the authority.
  auto empty = client.sendAndRun(
      req("GET", base + "/e", {{"User-Agent", {""}}, {"A-Empty", {""}}, {"X-Next", {"v"}}}));
  ASSERT_TRUE(empty) << empty.error().Text;
  EXPECT_NE(server.log().find("a-empty: \n"), std::string::npos);
  EXPECT_NE(server.log().find("x-next: v"), std::string::npos);

  const std::size_t requests_before = count(server.log(), ":method:");
  auto refused = client.sendAndRun(req("GET", base + "/", {{"Connection", {"upgrade"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text,
            "Get \"" + base + "/\": http2: invalid Connection request header: [\"upgrade\"]");
  EXPECT_EQ(count(server.log(), ":method:"), requests_before);

  // Through an http proxy the TLS session runs in a CONNECT tunnel, and h2 inside it.
  testsupport::TunnelProxy proxy(server.port());
  ClientOptions proxied;
  proxied.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    return std::optional<url::Url>(
        *url::parse("http://pu:pw@127.0.0.1:" + std::to_string(proxy.port())));
  };
  LoopClient through(proxied);
  auto tunnelled = through.sendAndRun(req("GET", base + "/t", {}));
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text;
  EXPECT_EQ(tunnelled->Status, 404);
  const std::string authority = "localhost:" + std::to_string(server.port());
  EXPECT_EQ(proxy.greeting(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                  "\r\nUser-Agent: larkspur-client/0.1.9\r\n"
                                  "Proxy-Authorization: Basic cHU6cHc=\r\n\r\n");
  EXPECT_NE(server.log().find(":path: /t"), std::string::npos);

  // Roots that do not hold the certificate: the next connection is refused.
  ::setenv("SSL_CERT_FILE", (server.cert() + ".missing").c_str(), 1);  // NOLINT
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);                         // NOLINT
  LoopClient strict;
  auto unverified = strict.sendAndRun(req("GET", base + "/", {}));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().Text.rfind("Get \"" + base + "/\": tls: ", 0), 0U)
      << unverified.error().Text;
}

// Requests queued before a new session's first SETTINGS frame wait for it, then go out within
// the server's limit; those above a GOAWAY's last id go out again on the next session, without
// a resend of their own spent and without a connection each.
TEST(Http2, MeetsAServersStreamLimitAndConnectionEndsWithoutLoss) {
  LimitedServer server;
  constexpr std::size_t kRequests = 12;
  std::array<std::optional<Result<Response>>, kRequests> outcomes;
  LoopClient client;
  const std::string base = "https://localhost:" + std::to_string(server.port());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kRequests; ++i) {
    paths.push_back("/e" + std::to_string(10 + i));
    client.Http.send(req("POST", base + paths.back(), {}, "{}"), {},
                     [&outcome = outcomes[i]](Result<Response> r) { outcome = std::move(r); });
  }
  ASSERT_TRUE(runUntil(client.Loop, [&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (std::size_t i = 0; i < kRequests; ++i) {
    const auto& result = *outcomes[i];
    ASSERT_TRUE(result) << paths[i] << ": " << result.error().Text;
    EXPECT_EQ(result->Status, 200);
  }
  EXPECT_EQ(server.answered(), paths);  // each once
  EXPECT_EQ(server.resets(), 0U);
  EXPECT_LE(server.connections(), kRequests / LimitedServer::kRequestsPerConnection);
}

// A stream that brings no byte for the silence limit is given up alone, with RST_STREAM: before
// its head the request fails, after it the body ends in that error; a stream that trickles
// outlasts the limit; and the one session goes on carrying requests throughout.
TEST(Http2, ASilentStreamIsGivenUpWhileItsSessionGoesOn) {
  StallingServer server;
  // Before the client, which fails what is still under way when it goes.
  std::array<std::optional<Result<Response>>, 3> outcomes;
  ClientOptions options;
  options.SilenceLimit = 1s;
  LoopClient client(options);
  const std::string base = "https://localhost:" + std::to_string(server.port());
  SendOptions keep;
  keep.KeepBody = [](int) { return std::size_t{1024}; };
  const std::string silence = "http: no byte received for 1s";
  struct Case {
    std::string Path;
    std::string Error;  // empty: a response comes back
    std::string Body;
    std::string BodyError;
  };
  const std::vector<Case> cases = {
      {"/quiet", "Get \"" + base + "/quiet\": " + silence, "", ""},
      {"/stall", "", "", silence},
      {"/trickle", "", "abcde", ""},
  };
  ASSERT_EQ(cases.size(), outcomes.size());
  auto* outcome = outcomes.begin();
  for (const Case& c : cases) {
    client.Http.send(req("GET", base + c.Path, {}), keep,
                     [&slot = *outcome++](Result<Response> r) { slot = std::move(r); });
  }
  auto during = client.sendAndRun(req("GET", base + "/during", {}), keep);
  ASSERT_TRUE(during) << during.error().Text;
  EXPECT_EQ(during->Body, "ok");

  ASSERT_TRUE(runUntil(client.Loop, [&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const auto& o) { return o.has_value(); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Path);
    const auto& result = *outcomes[i];
    if (!c.Error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text, c.Error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().Text;
    EXPECT_EQ(result->Status, 200);
    EXPECT_EQ(result->Body, c.Body);
    EXPECT_EQ(result->BodyError ? result->BodyError->Text : "", c.BodyError);
  }
  auto after = client.sendAndRun(req("GET", base + "/after", {}), keep);
  ASSERT_TRUE(after) << after.error().Text;
  EXPECT_EQ(after->Body, "ok");
  EXPECT_EQ(client.Http.connectionsOpened(), 1U);
  EXPECT_EQ(server.resets(), (std::vector<std::string>{"/quiet CANCEL", "/stall CANCEL"}));
}

// What an HTTP/2 server refuses never goes out: the query's blanks and bytes above 0x7F are escaped
// in :path and a TE header travels only as "trailers", so each request is answered (nghttpd
// resets a stream that breaks these rules); and a body past the request's bound resets its stream
// while the session carries on.
TEST(Http2, PathAndTeThatServersAcceptAndABoundedBody) {
  Nghttpd server;
  ASSERT_TRUE(server.ready()) << "nghttpd or openssl missing";
  server.trustAlone();
  LoopClient client;
  const std::string base = server.base();
  struct Case {
    std::string query;
    std::vector<std::string> te;  // empty: no TE header
    std::string path;             // as the server received it
    bool te_sent;                 // "te: trailers" arrived
  };
  const std::vector<Case> cases = {
      {"a b&x HTTP/1.0", {}, "/hook?a%20b&x%20HTTP/1.0", false},
      {"c=caf\xc3\xa9&d=%41", {}, "/hook?c=caf%C3%A9&d=%41", false},
      {"t=1", {"gzip"}, "/hook?t=1", false},
      {"t=2", {"trailers, gzip"}, "/hook?t=2", true},
      {"t=3", {"deflate", "Trailers"}, "/hook?t=3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HeaderSet headers;
    for (const auto& value : c.te) headers.add("Te", value);
    const std::size_t te_before = count(server.log(), "te: trailers");
    auto sent = client.sendAndRun(req("GET", base + "/hook?" + c.query, headers));
    ASSERT_TRUE(sent) << sent.error().Text;
    EXPECT_EQ(sent->Status, 404);
    EXPECT_NE(server.log().find(":path: " + c.path + "\n"), std::string::npos);
    EXPECT_EQ(count(server.log(), "te: trailers"), te_before + (c.te_sent ? 1 : 0));
  }
  EXPECT_EQ(server.log().find("te: gzip"), std::string::npos);

  server.addFile("big", std::string(200'000, 'x'));
  SendOptions bounded;
  bounded.KeepBody = [](int) { return std::size_t{1} << 20; };
  bounded.BodyLimit = 1000;
  auto big = client.sendAndRun(req("GET", base + "/big", {}), bounded);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text,
            "Get \"" + base + "/big\": http: response body larger than 1000 bytes");
  bounded.BodyLimit = 200'000;
  auto whole = client.sendAndRun(req("GET", base + "/big", {}), bounded);
  ASSERT_TRUE(whole) << whole.error().Text;
  EXPECT_EQ(whole->Body.size(), 200'000U);
  EXPECT_EQ(client.Http.connectionsOpened(), 1U);
  EXPECT_NE(server.log().find("RST_STREAM"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::http
