// HTTP/2 over TLS against a local nghttpd, trusting a throwaway certificate through
// SSL_CERT_FILE; and against an in-process server whose answers stall on demand.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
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
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/client.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/thread_server.h"
#include "support/tls_server.h"
#include "support/tunnel_proxy.h"

namespace larkspur::http {
namespace {

using namespace std::chrono_literals;

using testsupport::runQuiet;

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

// The library only reads these, though it takes non-const pointers.
std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
}

// Answers stream `id` with status 200 and the body that `read` gives.
void respondOk(nghttp2_session* session, std::int32_t id, nghttp2_data_source_read_callback read) {
  constexpr std::string_view kName = ":status";
  constexpr std::string_view kValue = "200";
  nghttp2_nv status{bytes(kName), bytes(kValue), kName.size(), kValue.size(), NGHTTP2_NV_FLAG_NONE};
  nghttp2_data_provider provider{};
  provider.read_callback = read;
  nghttp2_submit_response(session, id, &status, 1, &provider);
}

// A header callback that keeps each request's ":path" in `Connection::path(stream id)`.
template <typename Connection>
int keepPath(nghttp2_session* /*session*/, const nghttp2_frame* frame, const std::uint8_t* name,
             std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
             std::uint8_t /*flags*/, void* user) {
  if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":path") {
    static_cast<Connection*>(user)
        ->path(frame->hd.stream_id)
        .assign(reinterpret_cast<const char*>(value), value_size);
  }
  return 0;
}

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

// One connection of the in-process HTTP/2 servers below: TLS on the accepted socket, a server
// session over it, and the pumping of bytes between the two. No read or write blocks the
// server's thread for more than 2 s.
class H2Link {
 public:
  H2Link(SSL_CTX* tls, int fd) : fd_(fd), ssl_(SSL_new(tls)) {
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl_, fd);
  }
  ~H2Link() {
    nghttp2_session_del(session_);
    SSL_free(ssl_);
  }
  H2Link(const H2Link&) = delete;
  H2Link& operator=(const H2Link&) = delete;

  // The TLS handshake; false when it failed.
  bool accept() { return SSL_accept(ssl_) == 1; }

  // Starts the session, whose callbacks `install` sets and which get `user`, and queues its
  // SETTINGS frame with `settings`.
  template <typename Install>
  nghttp2_session* start(void* user, std::span<const nghttp2_settings_entry> settings,
                         Install install) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    install(cb);
    nghttp2_session_server_new(&session_, cb, user);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    return session_;
  }

  // Sends all that the session has queued; false when the client is gone.
  bool flush() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n = 0; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) return false;
    }
    return true;
  }

  // Feeds the session what the client sends within 20 ms; false when the session wants to read
  // no more, the client has left, or the session refused what it sent.
  bool receive() {
    if (nghttp2_session_want_read(session_) == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 20) <= 0) return true;
    const int got = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
    return got > 0 &&
           nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf_.data()),
                                    static_cast<std::size_t>(got)) >= 0;
  }

  // As nginx's lingering close: what the client still sends is read and dropped until it closes
  // too, so that no reset destroys what was sent last before the client has read it.
  void linger() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    for (int i = 0; i < 100 && SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size())) > 0;
         ++i) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  nghttp2_session* session_ = nullptr;
  std::array<char, 16384> buf_{};
};

// An HTTP/2 server over TLS on a loopback port, trusted through the environment. The path decides
// the answer: "/quiet" gets none, "/stall" its head and then nothing, "/trickle" the body "abcde"
// one byte every 400 ms, any other path 200 "ok". It serves each connection on a thread of its
// own, notes every stream the client resets, and stops when destroyed.
class StallingServer {
 public:
  StallingServer() { pki_.trust("ca.pem"); }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  int port() const { return server_.port(); }
  // "<path> <code>" for each stream that the client reset, sorted.
  std::vector<std::string> resets() const { return resets_.sorted(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Stream {
    std::string Path;
    std::string Body;
    std::size_t Sent = 0;
    bool Stall = false;
    bool Trickle = false;
    bool Deferred = false;  // waits for its next byte
    Clock::time_point Next{};
  };
  struct Connection {
    StallingServer& Server;
    nghttp2_session* Session = nullptr;
    std::map<std::int32_t, Stream> Streams;
    std::string& path(std::int32_t id) { return Streams[id].Path; }
  };

  static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t id, std::uint8_t* buf,
                          std::size_t size, std::uint32_t* flags, nghttp2_data_source* /*source*/,
                          void* user) {
    Stream& s = static_cast<Connection*>(user)->Streams[id];
    const auto now = Clock::now();
    if (s.Stall || (s.Trickle && now < s.Next)) {
      s.Deferred = s.Trickle;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(s.Trickle ? std::size_t{1} : size, s.Body.size() - s.Sent);
    std::copy_n(s.Body.data() + s.Sent, n, buf);
    s.Sent += n;
    s.Next = now + std::chrono::milliseconds(400);
    if (s.Sent == s.Body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static void answer(Connection& c, std::int32_t id) {
    Stream& s = c.Streams[id];
    if (s.Path == "/quiet") return;
    s.Stall = s.Path == "/stall";
    s.Trickle = s.Path == "/trickle";
    s.Body = s.Trickle ? "abcde" : s.Stall ? "" : "ok";
    s.Next = Clock::now();
    respondOk(c.Session, id, readBody);
  }

  static int onRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      c.Server.resets_.add(c.Streams[id].Path + " " +
                           nghttp2_http2_strerror(frame->rst_stream.error_code));
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      answer(c, id);
    }
    return 0;
  }

  void serve(int fd) {
    Connection c{*this, nullptr, {}};  // outlives the session, which points at it
    H2Link link(pki_.server(), fd);
    if (!link.accept()) return;
    c.Session = link.start(&c, {}, [](nghttp2_session_callbacks* cb) {
      nghttp2_session_callbacks_set_on_header_callback(cb, keepPath<Connection>);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onRecv);
    });
    // Until the client leaves or the server is stopped.
    while (!server_.stopping()) {
      for (auto& [id, s] : c.Streams) {
        if (s.Deferred && Clock::now() >= s.Next) {
          s.Deferred = false;
          nghttp2_session_resume_data(c.Session, id);
        }
      }
      if (!link.flush() || !link.receive()) return;
    }
  }

  testsupport::Pki pki_;
  Notes resets_;
  // Last: its threads use the members above.
  testsupport::ThreadServer server_{testsupport::ThreadServer::kAnyNumber,
                                    [this](int fd) { serve(fd); }};
};

// An HTTP/2 server over TLS on a loopback port, as nginx with `http2_max_concurrent_streams 2`
// and `keepalive_requests 3` behaves: it announces a limit of 2 streams, refuses a stream beyond
// it (RST_STREAM, REFUSED_STREAM), and after the third request of a connection sends GOAWAY
// with that request's id as the last, ignores later streams and closes once its streams are
// done. The first connection's handshake waits 300 ms, so that requests queue before the first
// SETTINGS frame. Every answer is 200 "ok".
class LimitedServer {
 public:
  static constexpr std::size_t kStreams = 2;
  static constexpr std::size_t kRequestsPerConnection = 3;

  LimitedServer() { pki_.trust("ca.pem"); }
  LimitedServer(const LimitedServer&) = delete;
  LimitedServer& operator=(const LimitedServer&) = delete;

  int port() const { return server_.port(); }
  std::size_t connections() const { return connections_; }
  std::size_t resets() const { return resets_; }  // RST_STREAM frames sent either way
  // The paths answered, sorted.
  std::vector<std::string> answered() const { return answered_.sorted(); }

 private:
  struct Connection {
    LimitedServer& Server;
    std::map<std::int32_t, std::string> Paths{};
    std::set<std::int32_t> Refused{};
    std::size_t Open = 0;  // streams begun and not yet closed
    std::size_t Requests = 0;
    bool GoingAway = false;
    std::string& path(std::int32_t id) { return Paths[id]; }
  };

  static ssize_t readOk(nghttp2_session* /*session*/, std::int32_t /*id*/, std::uint8_t* buf,
                        std::size_t /*size*/, std::uint32_t* flags, nghttp2_data_source* /*source*/,
                        void* /*user*/) {
    std::copy_n("ok", 2, buf);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 2;
  }

  static int onBegin(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (++c.Open > kStreams) {
      c.Refused.insert(frame->hd.stream_id);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }

  static int onRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Connection*>(user);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) ++c.Server.resets_;
    const bool request_ended =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_ended || c.GoingAway || c.Refused.contains(id)) return 0;
    c.Server.answered_.add(c.Paths[id]);
    respondOk(session, id, readOk);
    if (++c.Requests == kRequestsPerConnection) {
      c.GoingAway = true;
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    }
    return 0;
  }

  void serve(int fd) {
    if (++connections_ == 1) std::this_thread::sleep_for(300ms);
    Connection c{*this};  // outlives the session, which points at it
    H2Link link(pki_.server(), fd);
    if (!link.accept()) return;
    const std::array settings{
        nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kStreams}};
    link.start(&c, settings, [](nghttp2_session_callbacks* cb) {
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBegin);
      nghttp2_session_callbacks_set_on_header_callback(cb, keepPath<Connection>);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onRecv);
      nghttp2_session_callbacks_set_on_frame_send_callback(
          cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            if (frame->hd.type == NGHTTP2_RST_STREAM)
              ++static_cast<Connection*>(user)->Server.resets_;
            return 0;
          });
      nghttp2_session_callbacks_set_on_stream_close_callback(
          cb, [](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
            auto& conn = *static_cast<Connection*>(user);
            if (conn.Open > 0) --conn.Open;
            return 0;
          });
    });
    // Until the client leaves, the connection has said GOAWAY and finished its streams, or the
    // server is stopped.
    while (!server_.stopping()) {
      if (!link.flush()) return;
      if (c.GoingAway && c.Open == 0) {
        link.linger();  // so that the client reads the GOAWAY
        return;
      }
      if (!link.receive()) return;
    }
  }

  testsupport::Pki pki_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> resets_{0};
  Notes answered_;
  // Last: its threads use the members above.
  testsupport::ThreadServer server_{testsupport::ThreadServer::kAnyNumber,
                                    [this](int fd) { serve(fd); }};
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
  Client client;
  const std::string base = server.base();

  auto sent = client.sendAndWait(req("POST", base + "/hook?q=1",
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
  auto empty = client.sendAndWait(
      req("GET", base + "/e", {{"User-Agent", {""}}, {"A-Empty", {""}}, {"X-Next", {"v"}}}));
  ASSERT_TRUE(empty) << empty.error().Text;
  EXPECT_NE(server.log().find("a-empty: \n"), std::string::npos);
  EXPECT_NE(server.log().find("x-next: v"), std::string::npos);

  const std::size_t requests_before = count(server.log(), ":method:");
  auto refused = client.sendAndWait(req("GET", base + "/", {{"Connection", {"upgrade"}}}));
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
  Client through(proxied);
  auto tunnelled = through.sendAndWait(req("GET", base + "/t", {}));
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
  Client strict;
  auto unverified = strict.sendAndWait(req("GET", base + "/", {}));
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
  std::array<std::promise<Result<Response>>, kRequests> outcomes;
  Client client;
  const std::string base = "https://localhost:" + std::to_string(server.port());
  std::vector<std::future<Result<Response>>> futures;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kRequests; ++i) {
    paths.push_back("/e" + std::to_string(10 + i));
    futures.push_back(outcomes[i].get_future());
    client.send(req("POST", base + paths.back(), {}, "{}"), {},
                [&outcome = outcomes[i]](Result<Response> r) { outcome.set_value(std::move(r)); });
  }
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(futures[i].wait_for(20s), std::future_status::ready) << paths[i];
    auto result = futures[i].get();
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
  std::array<std::promise<Result<Response>>, 3> outcomes;
  ClientOptions options;
  options.SilenceLimit = 1s;
  Client client(options);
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
  std::vector<std::future<Result<Response>>> futures;
  futures.reserve(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    futures.push_back(outcomes[i].get_future());
    client.send(req("GET", base + cases[i].Path, {}), keep,
                [&outcome = outcomes[i]](Result<Response> r) { outcome.set_value(std::move(r)); });
  }
  auto during = client.sendAndWait(req("GET", base + "/during", {}), keep);
  ASSERT_TRUE(during) << during.error().Text;
  EXPECT_EQ(during->Body, "ok");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Path);
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    auto result = futures[i].get();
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
  auto after = client.sendAndWait(req("GET", base + "/after", {}), keep);
  ASSERT_TRUE(after) << after.error().Text;
  EXPECT_EQ(after->Body, "ok");
  EXPECT_EQ(client.connectionsOpened(), 1U);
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
  Client client;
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
    auto sent = client.sendAndWait(req("GET", base + "/hook?" + c.query, headers));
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
  auto big = client.sendAndWait(req("GET", base + "/big", {}), bounded);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text,
            "Get \"" + base + "/big\": http: response body larger than 1000 bytes");
  bounded.BodyLimit = 200'000;
  auto whole = client.sendAndWait(req("GET", base + "/big", {}), bounded);
  ASSERT_TRUE(whole) << whole.error().Text;
  EXPECT_EQ(whole->Body.size(), 200'000U);
  EXPECT_EQ(client.connectionsOpened(), 1U);
  EXPECT_NE(server.log().find("RST_STREAM"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::http
