/*
 * Checks the dialer against scripted peers on loopback: a direct connection, a SOCKS5 tunnel, TLS
 * inside an HTTP CONNECT tunnel, and failures that end before any tunnel. Each peer runs on a
 * ThreadServer thread and records what it received in locals of the test, so a test joins the
 * server before it compares them. The proxy environment is fixed for the whole process, so tests
 * that need another proxy call dialThrough with an explicit URL.
 */
#include "net/dial.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http_connect.h"
#include "support/test_pki.h"
#include "support/thread_server.h"

namespace larkspur::net {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testsupport::Cert;
using testsupport::Key;
using testsupport::makeCert;
using testsupport::ThreadServer;
using testsupport::writePem;

// Loops because recv may return fewer bytes than asked. An end of stream or an error gives a
// shorter string, which the caller's comparison then shows.
std::string readExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads one byte at a time so that nothing after the blank line is consumed: the TLS handshake
// that follows must find its bytes still in the socket. The size limit ends the loop on a head
// that never finishes.
std::string readHead(int fd) {
  std::string head;
  while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
    const std::string byte = readExactly(fd, 1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

void sendAll(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Collects at least n bytes unless the stream ends or fails first. It can return more than n,
// since a read takes up to 64 bytes, so unexpected trailing data may also fail a comparison.
std::string readSome(Stream& stream, std::size_t n) {
  std::string got;
  std::array<char, 64> buf{};
  while (got.size() < n) {
    auto r = stream.read(buf);
    if (!r || *r == 0) break;
    got.append(buf.data(), *r);
  }
  return got;
}

// A parse failure is recorded without stopping the test, which goes on with an empty Url.
url::Url mustParse(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : url::Url{};
}

Deadline soon() { return Clock::now() + milliseconds(3000); }

// The proxy environment is read once per process, so it is fixed here, before any test runs:
// ws URLs go to a SOCKS5 proxy written without a port, wss URLs to an https proxy.
class ProxyEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs yet
    for (const char* name :
         {"http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      ::unsetenv(name);
    }
    ::setenv("HTTP_PROXY", "socks5://127.0.0.1", 1);
    ::setenv("HTTPS_PROXY", "https://127.0.0.1:1", 1);
    // NOLINTEND(concurrency-mt-unsafe)
  }
};
// Registered during static initialization, ahead of the test run; googletest takes ownership of
// the object and deletes it.
const testing::Environment* const kProxyEnvironment =
    testing::AddGlobalTestEnvironment(new ProxyEnvironment);  // NOLINT(cert-err58-cpp)

// Both dials fail before a connection is tried, so relay.example is never looked up. The two
// different errors show which proxy setting each scheme picked.
TEST(DialTransport, ProxyChosenAsHttpForWsAndHttpsForWss) {
  auto ws = dialTransport(mustParse("ws://relay.example/subscribe/x"), soon());
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text, "dial tcp 127.0.0.1: missing port in address");
  auto wss = dialTransport(mustParse("wss://relay.example/subscribe/x"), soon());
  ASSERT_FALSE(wss);
  EXPECT_EQ(wss.error().Text, "proxy: unknown scheme: https");
}

// Loopback hosts never go through a proxy, whatever the environment says (see above).
TEST(DialTransport, DirectToLoopback) {
  std::string received;
  ThreadServer peer(1, [&](int fd) {
    received = readExactly(fd, 2);
    sendAll(fd, "yo");
  });
  // Going through the configured SOCKS5 proxy would fail for its missing port, so success here
  // shows that the proxy was bypassed.
  auto stream = dialTransport(
      mustParse("ws://127.0.0.1:" + std::to_string(peer.port()) + "/subscribe/x"), soon());
  ASSERT_TRUE(stream) << stream.error().Text;
  ASSERT_TRUE((*stream)->writeAll("hi"));
  EXPECT_EQ(readSome(**stream, 2), "yo");
  peer.join();
  EXPECT_EQ(received, "hi");
}

TEST(DialTransport, WsThroughSocks5WithPassword) {
  std::string greeting, auth, request;
  ThreadServer proxy(1, [&](int fd) {
    greeting = readExactly(fd, 4);
    // The s suffix keeps embedded zero bytes, at which a plain literal converted to a string would
    // be cut.
    sendAll(fd, "\x05\x02"s);
    auth = readExactly(fd, 5);
    sendAll(fd, "\x01\x00"s);
    // 20 bytes: 4 of header, 1 for the name's length, 13 for relay.example and 2 for port 80,
    // which the dialer filled in.
    request = readExactly(fd, 20);
    // The 10-byte reply and the first tunnel data go out in one send, so the client must stop
    // reading exactly at the reply's end or "tunnel" would lose bytes.
    sendAll(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00tunnel"s);
  });
  auto stream =
      dialThrough(mustParse("ws://relay.example/subscribe/x"),
                  mustParse("socks5://u:p@127.0.0.1:" + std::to_string(proxy.port())), soon());
  ASSERT_TRUE(stream) << stream.error().Text;
  EXPECT_EQ(readSome(**stream, 6), "tunnel");
  proxy.join();
  EXPECT_EQ(greeting, "\x05\x02\x00\x02"s);
  EXPECT_EQ(auth, "\x01\x01u\x01p"s);
  EXPECT_EQ(request, "\x05\x01\x00\x03\x0drelay.example\x00\x50"s);
}

// TLS runs inside the CONNECT tunnel and checks the relay's name, not the proxy's.
TEST(DialTransport, WssThroughHttpConnect) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("larkspur-dial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Key ca_key(EVP_EC_gen("P-256"));
  Cert ca = makeCert(ca_key.get(), "dial test root", nullptr, nullptr, nullptr);
  Key key(EVP_EC_gen("P-256"));
  Cert cert = makeCert(key.get(), "relay.example", ca.get(), ca_key.get(), "DNS:relay.example");
  // The root must be on disk and the variables set before the dial, so that OpenSSL's default
  // verify paths can lead to it.
  writePem(dir / "ca.pem", ca.get());
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);                // NOLINT(concurrency-mt-unsafe)

  std::string head;
  ThreadServer proxy(1, [&](int fd) {
    head = readHead(fd);
    sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    // The same socket now carries TLS, with the proxy thread playing the relay behind the tunnel.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) SSL_write(ssl, "hello", 5);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  });
  auto stream =
      dialThrough(mustParse("wss://relay.example:8443/subscribe/x"),
                  mustParse("http://u:p@127.0.0.1:" + std::to_string(proxy.port())), soon());
  ASSERT_TRUE(stream) << stream.error().Text;
  EXPECT_EQ(readSome(**stream, 5), "hello");
  proxy.join();
  EXPECT_EQ(head, buildConnectRequest("relay.example:8443", ProxyCredentials{"u", "p"}));
  std::filesystem::remove_all(dir);
}

// No case needs a server: the scheme, the missing proxy port or the invalid target port ends each
// dial first. A nullopt proxy means a direct dial.
TEST(DialTransport, FailuresBeforeAnyTunnel) {
  const struct {
    const char* ws;
    std::optional<const char*> proxy;
    std::string error;
  } cases[] = {
      {"ws://relay.example/", "https://127.0.0.1:1", "proxy: unknown scheme: https"},
      {"wss://relay.example/", "socks5h://127.0.0.1:1", "proxy: unknown scheme: socks5h"},
      {"ws://relay.example/", "socks5://127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"ws://127.0.0.1:/", std::nullopt, "dial tcp 127.0.0.1:: invalid port"},
  };
  for (const auto& c : cases) {
    std::optional<url::Url> proxy;
    if (c.proxy) proxy = mustParse(*c.proxy);
    auto stream = dialThrough(mustParse(c.ws), proxy, soon());
    ASSERT_FALSE(stream) << c.error;
    EXPECT_EQ(stream.error().Text, c.error);
  }
}

}  // namespace
}  // namespace larkspur::net
