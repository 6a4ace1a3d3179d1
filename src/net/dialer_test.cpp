#include "net/dialer.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/version.h"
#include "net/socket_util.h"
#include "support/conn_exchange.h"
#include "support/fake_dns.h"
#include "support/loopback.h"
#include "support/thread_server.h"
#include "support/tls_server.h"

namespace larkspur::net {
namespace {

using std::chrono::milliseconds;
using testsupport::ConnExchange;
using testsupport::FakeDns;
using testsupport::LoopbackListener;
using testsupport::Peer;
using testsupport::Pki;
using testsupport::runLoop;
using testsupport::ThreadServer;

DialLimits smallLimits() {
  DialLimits limits;
  limits.Connect = milliseconds(2000);
  limits.TlsHandshake = milliseconds(2000);
  limits.ConnectAnswer = milliseconds(2000);
  return limits;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// The Dialer's connections are real ones, with a socket to look at.
std::unique_ptr<Conn> real(std::unique_ptr<Transport> transport) {
  auto* conn = dynamic_cast<Conn*>(transport.get());
  EXPECT_NE(conn, nullptr);
  if (conn == nullptr) return nullptr;
  static_cast<void>(transport.release());
  return std::unique_ptr<Conn>(conn);
}

// What one dial (and, when asked, an exchange over its connection) came to.
struct Outcome {
  std::optional<Error> error;
  int calls = 0;
  bool reentrant = false;
  bool keep_alive = false;
  std::string alpn;
  std::string echoed;
};

// Dials on a loop of its own, then sends `send` and reads as many bytes back.
Outcome dialOnce(DialRequest request, const DialLimits& limits, const std::string& send = "ping",
                 const std::string& dns = {}) {
  loop::EventLoop loop;
  Dialer dialer(loop, dns);
  Outcome out;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<ConnExchange> exchange;
  bool inside = true;
  dialer.dial(std::move(request), limits, [&](Result<std::unique_ptr<Transport>> result) {
    ++out.calls;
    out.reentrant = inside;
    if (!result) {
      out.error = result.error();
      loop.stop();
      return;
    }
    conn = real(std::move(*result));
    if (!conn) return loop.stop();
    const int fd = conn->fd();
    out.keep_alive = intOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1 &&
                     intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE) == 30 &&
                     intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL) == 10 &&
                     intOption(fd, IPPROTO_TCP, TCP_KEEPCNT) == 6 &&
                     intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT) == 90000;
    out.alpn = std::string(conn->alpn());
    // A small send buffer, so large payloads meet a full socket and must resume on EPOLLOUT.
    const int small = 8192;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    exchange = std::make_unique<ConnExchange>(*conn, std::vector<std::string>{send}, send.size(),
                                              [&] { loop.stop(); });
  });
  inside = false;
  EXPECT_TRUE(runLoop(loop, milliseconds(10000)));
  if (exchange) {
    if (exchange->error) out.error = exchange->error;
    out.echoed = exchange->received;
  }
  return out;
}

DialRequest to(std::string host, std::uint16_t port) {
  DialRequest r;
  r.Host = std::move(host);
  r.Port = port;
  return r;
}

url::Url proxyUrl(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(Dialer, ConnectsWithKeepAliveAndEchoes) {
  ThreadServer server(2, testsupport::echo);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Outcome out = dialOnce(to(host, server.port()), smallLimits());
    ASSERT_FALSE(out.error) << host << ": " << out.error->Text;
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.reentrant);
    EXPECT_TRUE(out.keep_alive);
    EXPECT_EQ(out.echoed, "ping");
    EXPECT_EQ(out.alpn, "");
  }
}

// A refusing first address costs nothing but its error; the second one answers.
TEST(Dialer, TriesTheNextAddress) {
  ThreadServer server(1, testsupport::echo, "127.0.0.2");
  FakeDns dns(FakeDns::Names{{"two.test", {"127.0.0.1", "127.0.0.2"}}});
  const Outcome out = dialOnce(to("two.test", server.port()), smallLimits(), "ping", dns.address());
  ASSERT_FALSE(out.error) << out.error->Text;
  EXPECT_EQ(out.echoed, "ping");
}

TEST(Dialer, Failures) {
  const std::uint16_t closed = testsupport::closedLoopbackPort();
  const std::string port = std::to_string(closed);
  FakeDns dns(FakeDns::Names{{"refused.test", {"127.0.0.1"}}});
  FakeDns silent(FakeDns::Names{}, true);
  // A listener whose accept queue is full: further connection attempts wait.
  LoopbackListener full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const std::string full_port = std::to_string(full.port());
  DialLimits quick = smallLimits();
  quick.Connect = milliseconds(300);
  DialLimits over = smallLimits();
  over.Overall = loop::Clock::now() - milliseconds(1);

  DialRequest unknown_proxy = to("127.0.0.1", 80);
  unknown_proxy.Tunnel = proxyUrl("ftp://127.0.0.1:21");
  DialRequest socks_without_port = to("127.0.0.1", 80);
  socks_without_port.Tunnel = proxyUrl("socks5://127.0.0.1");
  socks_without_port.SocksPortRequired = true;

  const struct {
    DialRequest request;
    DialLimits limits;
    std::string dns;
    std::string error;
  } cases[] = {
      {to("127.0.0.1", closed), smallLimits(), "",
       "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {to("refused.test", closed), smallLimits(), dns.address(),
       "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {to("127.0.0.1", 0), smallLimits(), "", "dial tcp 127.0.0.1:0: invalid port"},
      {to("::1", 0), smallLimits(), "", "dial tcp [::1]:0: invalid port"},
      {to("nosuch.test", 80), smallLimits(), dns.address(), "lookup nosuch.test: no such host"},
      {to("silent.test", 80), quick, silent.address(), "lookup silent.test: i/o timeout"},
      {to("127.0.0.1", full.port()), quick, "",
       "dial tcp 127.0.0.1:" + full_port + ": i/o timeout"},
      {to("silent.test", 80), over, silent.address(), "lookup silent.test: i/o timeout"},
      {unknown_proxy, smallLimits(), "", "proxy: unknown scheme: ftp"},
      {socks_without_port, smallLimits(), "", "dial tcp 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    const auto start = loop::Clock::now();
    const Outcome out = dialOnce(c.request, c.limits, "ping", c.dns);
    ASSERT_TRUE(out.error) << c.error;
    EXPECT_EQ(out.error->Text, c.error);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.reentrant);
    EXPECT_LT(loop::Clock::now() - start, milliseconds(1500)) << c.error;
  }
  for (const int fd : fillers) ::close(fd);
}

class DialTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { pki_->trust("ca.pem"); }

  // A TLS server that echoes; it records the protocol it agreed on.
  static std::function<void(int)> tlsEcho(std::string* alpn = nullptr) {
    return [alpn](int fd) {
      Peer peer(fd);
      if (!peer.acceptTls(pki_->server())) return;
      if (alpn != nullptr) *alpn = peer.alpn();
      peer.echo();
    };
  }

  static Pki* pki_;
};

Pki* DialTls::pki_ = nullptr;

TEST_F(DialTls, HandshakeWithAlpnThenData) {
  const struct {
    const char* host;
    std::vector<std::string> alpn;
    std::string selected;
  } cases[] = {
      {"localhost", {"h2", "http/1.1"}, "h2"},
      {"127.0.0.1", {"h2", "http/1.1"}, "h2"},
      {"127.0.0.1", {"http/1.1"}, "http/1.1"},
      {"localhost", {}, ""},
  };
  for (const auto& c : cases) {
    std::string server_alpn;
    ThreadServer server(1, tlsEcho(&server_alpn));
    DialRequest request = to(c.host, server.port());
    request.Tls = true;
    request.Alpn = c.alpn;
    // More than one record's worth, so reading must go on past the first.
    const std::string payload(100'000, 'p');
    const Outcome out = dialOnce(request, smallLimits(), payload);
    ASSERT_FALSE(out.error) << c.host << ": " << out.error->Text;
    EXPECT_EQ(out.alpn, c.selected);
    EXPECT_TRUE(out.echoed == payload) << out.echoed.size();
  }
}

TEST_F(DialTls, HandshakeFailures) {
  FakeDns dns(FakeDns::Names{{"wrong.test", {"127.0.0.1"}}});
  const auto untrusted = [](int fd) {
    Peer peer(fd);
    (void)peer.acceptTls(pki_->server());
  };
  const auto plain = [](int fd) {
    Peer peer(fd);
    (void)peer.write("HTTP/1.1 400 Bad Request\r\n\r\n");
    peer.drain();
  };
  const auto silent = [](int fd) { Peer(fd).drain(); };
  // Takes the client's hello, then ends the stream without a word.
  const auto hang_up = [](int fd) {
    char hello[512];
    (void)::recv(fd, hello, sizeof hello, 0);
    ::shutdown(fd, SHUT_WR);
    Peer(fd).drain();
  };
  DialLimits quick = smallLimits();
  quick.TlsHandshake = milliseconds(300);
  // The overall limit counts from the dial; set just before it.
  DialLimits overall = smallLimits();
  overall.Overall = loop::TimePoint::max();

  const struct {
    std::function<void(int)> serve;
    const char* host;
    const char* trust;
    DialLimits limits;
    std::string error;
  } cases[] = {
      {untrusted, "127.0.0.1", "other.pem", smallLimits(),
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {untrusted, "wrong.test", "ca.pem", smallLimits(),
       "tls: failed to verify certificate: hostname mismatch"},
      {plain, "127.0.0.1", "ca.pem", smallLimits(), "tls: handshake failed: wrong version number"},
      {silent, "127.0.0.1", "ca.pem", quick, "tls: handshake: i/o timeout"},
      {silent, "127.0.0.1", "ca.pem", overall, "tls: handshake: i/o timeout"},
      {hang_up, "127.0.0.1", "ca.pem", smallLimits(), "tls: unexpected EOF during handshake"},
  };
  for (const auto& c : cases) {
    pki_->trust(c.trust);
    ThreadServer server(1, c.serve);
    DialRequest request = to(c.host, server.port());
    request.Tls = true;
    const auto start = loop::Clock::now();
    DialLimits limits = c.limits;
    if (limits.Overall) limits.Overall = start + milliseconds(300);
    const Outcome out = dialOnce(request, limits, "ping", dns.address());
    ASSERT_TRUE(out.error) << c.error;
    EXPECT_EQ(out.error->Text, c.error);
    EXPECT_LT(loop::Clock::now() - start, milliseconds(1500)) << c.error;
  }
}

// A CONNECT proxy: records the request head, answers with `answer` (nothing when empty, then
// waits for the client to leave) and after a 200 relays to 127.0.0.1:relay_to.
std::function<void(int)> connectProxy(std::string answer, std::uint16_t relay_to, std::string* head,
                                      SSL_CTX* tls = nullptr) {
  return [answer = std::move(answer), relay_to, head, tls](int fd) {
    Peer peer(fd);
    if (tls != nullptr && !peer.acceptTls(tls)) return;
    *head = peer.readHead();
    if (answer.empty()) return peer.drain();
    if (!peer.write(answer)) return;
    if (relay_to != 0) peer.relayTo(relay_to);
  };
}

TEST_F(DialTls, ThroughHttpProxy) {
  ThreadServer target(1, testsupport::echo);
  std::string head;
  ThreadServer proxy(
      1, connectProxy("HTTP/1.1 200 Connection established\r\n\r\n", target.port(), &head));
  DialRequest request = to("example.test", 8443);
  request.Tunnel = proxyUrl("http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  request.UserAgent = "agent/1";
  const Outcome out = dialOnce(request, smallLimits());
  ASSERT_FALSE(out.error) << out.error->Text;
  EXPECT_EQ(out.echoed, "ping");
  EXPECT_EQ(head,
            "CONNECT example.test:8443 HTTP/1.1\r\nHost: example.test:8443\r\n"
            "User-Agent: agent/1\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

TEST_F(DialTls, BytesBehindTheConnectAnswerComeFirst) {
  std::string head;
  const auto proxy_fn = [&head](int fd) {
    Peer peer(fd);
    head = peer.readHead();
    (void)peer.write("HTTP/1.1 200 OK\r\nVia: test\r\n\r\nhello");
    peer.drain();
  };
  ThreadServer proxy(1, proxy_fn);
  DialRequest request = to("::1", 80);
  request.Tunnel = proxyUrl("http://u@127.0.0.1:" + std::to_string(proxy.port()));
  request.ProxyAuthNeedsPassword = true;
  // Send nothing; read what the tunnel already holds.
  const Outcome out = dialOnce(request, smallLimits(), "hello");
  EXPECT_EQ(out.echoed, "hello");
  // No password written: with the WebSocket's rule there is no Proxy-Authorization line.
  EXPECT_EQ(head, "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\nUser-Agent: " +
                      std::string(kUserAgent) + "\r\n\r\n");
}

// The proxy's answers are read over the in-memory double (tunnel_test); here only the dialer's
// limit on a proxy that never answers.
TEST_F(DialTls, HttpProxyThatNeverAnswers) {
  std::string head;
  DialLimits quick = smallLimits();
  quick.ConnectAnswer = milliseconds(300);
  ThreadServer proxy(1, connectProxy("", 0, &head));
  DialRequest request = to("127.0.0.1", 443);
  request.Tls = true;
  request.Tunnel = proxyUrl("http://127.0.0.1:" + std::to_string(proxy.port()));
  const Outcome out = dialOnce(request, quick);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text, "proxy: reading CONNECT answer: i/o timeout");
}

// TLS with the proxy, CONNECT inside it, then TLS with the destination inside the tunnel.
TEST_F(DialTls, HttpsProxyWithTlsDestination) {
  std::string alpn;
  ThreadServer target(1, tlsEcho(&alpn));
  std::string head;
  ThreadServer proxy(1,
                     connectProxy("HTTP/1.1 200 OK\r\n\r\n", target.port(), &head, pki_->server()));
  DialRequest request = to("localhost", target.port());
  request.Tls = true;
  request.Alpn = {"h2", "http/1.1"};
  request.Tunnel = proxyUrl("https://127.0.0.1:" + std::to_string(proxy.port()));
  // Far more than the socket buffers hold: both layers meet a full socket and resume.
  std::string payload;
  for (int i = 0; payload.size() < std::size_t{1} << 20; ++i) payload += std::to_string(i) + ";";
  const Outcome out = dialOnce(request, smallLimits(), payload);
  ASSERT_FALSE(out.error) << out.error->Text;
  EXPECT_EQ(out.alpn, "h2");
  EXPECT_TRUE(out.echoed == payload) << out.echoed.size();
  EXPECT_TRUE(head.starts_with("CONNECT localhost:" + std::to_string(target.port())));
}

// A SOCKS5 proxy that takes no authentication, or user and password when offered, records the
// request, answers with `reply` and relays to 127.0.0.1:relay_to.
std::function<void(int)> socksProxy(char reply, std::uint16_t relay_to, std::string* seen) {
  return [reply, relay_to, seen](int fd) {
    Peer peer(fd);
    std::string b;
    std::string methods;
    if (!peer.readExact(b, 2) || !peer.readExact(methods, static_cast<unsigned char>(b[1]))) {
      return;
    }
    const bool auth = methods.find('\x02') != std::string::npos;
    std::string summary;
    if (!peer.write(auth ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2))) return;
    if (auth) {
      std::string user;
      std::string pass;
      if (!peer.readExact(b, 2) || !peer.readExact(user, static_cast<unsigned char>(b[1])) ||
          !peer.readExact(b, 1) || !peer.readExact(pass, static_cast<unsigned char>(b[0]))) {
        return;
      }
      summary = user + ":" + pass + " ";
      if (!peer.write(std::string("\x01\x00", 2))) return;
    }
    std::string host;
    std::string port;
    if (!peer.readExact(b, 5) || b[3] != 3 ||
        !peer.readExact(host, static_cast<unsigned char>(b[4])) || !peer.readExact(port, 2)) {
      return;
    }
    *seen = summary + host + ":" +
            std::to_string(static_cast<unsigned char>(port[0]) * 256 +
                           static_cast<unsigned char>(port[1]));
    if (!peer.write(std::string("\x05", 1) + reply +
                    std::string("\x00\x01\x7f\x00\x00\x01\x00\x50", 8))) {
      return;
    }
    if (reply == 0) peer.relayTo(relay_to);
  };
}

TEST_F(DialTls, ThroughSocks5) {
  for (const char* scheme : {"socks5", "socks5h"}) {
    ThreadServer target(1, tlsEcho());
    std::string seen;
    ThreadServer proxy(1, socksProxy(0, target.port(), &seen));
    DialRequest request = to("localhost", 8443);
    request.Tls = true;
    request.Tunnel =
        proxyUrl(std::string(scheme) + "://me:pw@127.0.0.1:" + std::to_string(proxy.port()));
    const Outcome out = dialOnce(request, smallLimits());
    ASSERT_FALSE(out.error) << scheme << ": " << out.error->Text;
    EXPECT_EQ(out.echoed, "ping");
    EXPECT_EQ(seen, "me:pw localhost:8443");
  }
  std::string seen;
  ThreadServer refusing(1, socksProxy(5, 0, &seen));
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  DialRequest request = to("localhost", 80);
  request.Tunnel = proxyUrl("socks5://" + address);
  const Outcome out = dialOnce(request, smallLimits());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text,
            "proxy: SOCKS5 proxy at " + address + " failed to connect: connection refused");
}

// Many dials at once on one loop, each connection dropped inside its callback.
TEST(Dialer, ManySimultaneousDials) {
  constexpr int kDials = 500;
  LoopbackListener listener(kDials);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    std::vector<int> accepted;
    while (!stop) {
      const int fd = listener.accept(milliseconds(20));
      if (fd >= 0) accepted.push_back(fd);
    }
    for (const int fd : accepted) ::close(fd);
  });
  loop::EventLoop loop;
  Dialer dialer(loop);
  int done = 0;
  int failed = 0;
  for (int i = 0; i < kDials; ++i) {
    dialer.dial(to("127.0.0.1", listener.port()), smallLimits(),
                [&](Result<std::unique_ptr<Transport>> result) {
                  if (!result) ++failed;
                  if (++done == kDials) loop.stop();
                });
  }
  EXPECT_TRUE(runLoop(loop, milliseconds(20000)));
  stop = true;
  acceptor.join();
  EXPECT_EQ(done, kDials);
  EXPECT_EQ(failed, 0);
}

// Holds this process at its limit on open files: the soft limit lowered to just above the highest
// descriptor open now, every free number below it taken, and both given back at the end.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i <= highest; ++i) {
      const int fd = ::eventfd(0, EFD_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() {
    for (const int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// Out of descriptors, dials wait in line instead of failing: one whose connect limit passes
// first fails with the time-out, the next goes through once a connection of the dialer closes.
TEST(Dialer, WaitsForAFreeDescriptorWithinTheConnectLimit) {
  LoopbackListener listener(8);
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  loop::EventLoop loop;
  Dialer dialer(loop);
  // A connection's destruction checked once while descriptors are free (see below).
  EXPECT_TRUE(
      Conn::open(loop, ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), "a", "b"));
  DialLimits quick = smallLimits();
  quick.Connect = milliseconds(300);
  DialLimits patient = smallLimits();
  patient.Connect = milliseconds(10000);
  std::unique_ptr<Transport> held;
  std::optional<DescriptorsExhausted> exhausted;
  std::optional<Result<std::unique_ptr<Transport>>> timed_out;
  std::optional<Result<std::unique_ptr<Transport>>> through;
  auto squeeze = [&] {
    exhausted.emplace();
    dialer.dial(to("127.0.0.1", listener.port()), quick,
                [&](auto result) { timed_out = std::move(result); });
    dialer.dial(to("127.0.0.1", listener.port()), patient, [&](auto result) {
      through = std::move(result);
      loop.stop();
    });
    loop.schedule(loop::Clock::now() + milliseconds(800), [&] {
      EXPECT_FALSE(through.has_value()) << "did not wait";
      held.reset();
    });
  };
  dialer.dial(to("127.0.0.1", listener.port()), smallLimits(), [&](auto first) {
    ASSERT_TRUE(first) << first.error().Text;
    held = std::move(*first);
    // Only once the held connection's first readiness has come through the loop: the first
    // virtual call of a kind costs the undefined-behaviour sanitizer a pipe, which it cannot
    // open without descriptors (and then reports a false type mismatch).
    loop.schedule(loop::Clock::now() + milliseconds(100), squeeze);
  });
  ASSERT_TRUE(runLoop(loop, milliseconds(8000)));
  exhausted.reset();
  ASSERT_TRUE(timed_out.has_value());
  ASSERT_FALSE(*timed_out);
  EXPECT_EQ(timed_out->error().Text, "dial tcp " + address + ": i/o timeout");
  ASSERT_TRUE(through.has_value());
  EXPECT_TRUE(*through) << through->error().Text;
}

// The process's soft limit on open files goes up to its hard limit.
TEST(DescriptorLimit, RaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, rlim_t{64});
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raiseDescriptorLimit();
  rlimit now{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

// Dials still running when their Dialer goes away end quietly: no callback, nothing left behind
// on the loop.
TEST(Dialer, DestroyedWithDialsInFlight) {
  FakeDns silent(FakeDns::Names{}, true);
  ThreadServer tls_silent(1, [](int fd) { Peer(fd).drain(); });
  loop::EventLoop loop;
  int calls = 0;
  {
    Dialer dialer(loop, silent.address());
    dialer.dial(to("silent.test", 80), smallLimits(), [&](auto) { ++calls; });
    DialRequest tls = to("127.0.0.1", tls_silent.port());
    tls.Tls = true;
    dialer.dial(tls, smallLimits(), [&](auto) { ++calls; });
    loop.schedule(loop::Clock::now() + milliseconds(200), [&] { loop.stop(); });
    loop.run();
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace larkspur::net
