/*
 * Runs the TLS client over real loopback TCP connections against a small server whose behaviour is
 * chosen by a Mode. A test starts the server, connects under one deadline, exchanges data or
 * checks the error, and then asks the server what it saw. That record is filled in by the server's
 * handler, so it is read only through seen(), which joins first. The trusted roots come from
 * process-wide environment variables, which are set again before each test.
 */
#include "net/tls.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tcp.h"
#include "support/thread_server.h"
#include "support/tls_server.h"

namespace larkspur::net {
namespace {

using std::chrono::milliseconds;
using testsupport::Pki;
using testsupport::ThreadServer;

// What the loopback server saw of one client.
struct Seen {
  bool handshake_ok = false;
  std::string server_name;  // SNI, empty when none
  bool alpn_offered = false;
  std::string received;
};

// OpenSSL calls this only when the client sent the ALPN extension, so being called at all is the
// finding. SSL_TLSEXT_ERR_NOACK lets the handshake continue with no protocol selected. The last
// argument is the address of seen_, registered in the constructor.
int onAlpn(SSL* /*ssl*/, const unsigned char** /*out*/, unsigned char* /*outlen*/,
           const unsigned char* /*in*/, unsigned int /*inlen*/, void* arg) {
  static_cast<Seen*>(arg)->alpn_offered = true;
  return SSL_TLSEXT_ERR_NOACK;
}

// How the loopback server treats its one client.
enum class Mode {
  Tls,     // a TLS server that says "hello" and reads five bytes back
  Silent,  // says nothing until the client leaves
  Plain,   // answers in plain HTTP
  Bulk,    // a TLS server that sends kBulk bytes, then reads kBulk bytes back
};

// Many records' worth, so both directions cross the BIO pair's buffer several times.
constexpr std::size_t kBulk = std::size_t{256} * 1024;

// Accepts one connection on 127.0.0.1 and serves it in the given mode. Every wait is bounded.
class TlsServer {
 public:
  // The server starts last because its handler uses ctx_ and seen_ straight away. The handler
  // captures this and the callback keeps the address of seen_, so the object must stay where it
  // is; hence no copying.
  TlsServer(X509* cert, EVP_PKEY* key, Mode mode) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    SSL_CTX_set_alpn_select_cb(ctx_, onAlpn, &seen_);
    server_.emplace(1, [this, mode](int fd) { serve(fd, mode); });
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() {
    // The server goes first, since its handler may still need the context that is freed next.
    server_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string port() const { return std::to_string(server_->port()); }
  // Waits for the server to finish with its client.
  const Seen& seen() {
    server_->join();
    return seen_;
  }

 private:
  void serve(int fd, Mode mode) {
    // The length 28 is 24 characters of text plus two CRLF pairs. MSG_NOSIGNAL turns a client that
    // has already left into an error instead of a signal.
    if (mode == Mode::Plain) {
      (void)::send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n", 28, MSG_NOSIGNAL);
    } else if (mode == Mode::Silent) {
      char byte = 0;
      // Swallows whatever the client sends, its first handshake message included, and ends when
      // the client closes or the receive fails.
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
    } else {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate never completes its side, so this fails and
      // handshake_ok keeps its false.
      if (SSL_accept(ssl) == 1) {
        seen_.handshake_ok = true;
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // The name is null when the client sent no SNI, which is the case for an IP address.
        seen_.server_name = sni != nullptr ? sni : "";
        const std::string out = mode == Mode::Bulk ? std::string(kBulk, 'b') : "hello";
        for (std::size_t sent = 0; sent < out.size();) {
          const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        std::string buf(mode == Mode::Bulk ? kBulk : 5, '\0');
        std::size_t got = 0;
        // One SSL_read returns at most one record's data, so kBulk bytes take many rounds. If the
        // client leaves early, received holds just what arrived.
        while (got < buf.size()) {
          const int n = SSL_read(ssl, buf.data() + got, static_cast<int>(buf.size() - got));
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        seen_.received = buf.substr(0, got);
        // Sends close_notify without waiting for the client's. The client's next read then returns
        // 0 instead of an error.
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  SSL_CTX* ctx_;
  Seen seen_;
  std::optional<ThreadServer> server_;  // started once the context is ready
};

class Tls : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Both variables are set here: the environment of the machine may point them elsewhere.
  void SetUp() override { trust("ca.pem"); }
  // Takes effect at the next connect, because clientContext reads the variables on each call.
  static void trust(const char* file) { pki_->trust(file); }

  static Result<std::unique_ptr<Stream>> connect(const TlsServer& server, std::string_view host,
                                                 milliseconds limit = milliseconds(3000)) {
    const Deadline deadline = Clock::now() + limit;
    auto tcp = dialTcp("127.0.0.1", server.port(), deadline);
    if (!tcp) return tcp.error();
    return tlsClient(std::move(*tcp), host, deadline);
  }

  static Pki* pki_;
};

Pki* Tls::pki_ = nullptr;

TEST_F(Tls, VerifiedSessionByNameAndByAddress) {
  const struct {
    const char* host;
    const char* sni;
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    TlsServer server(pki_->leaf(), pki_->leafKey(), Mode::Tls);
    auto stream = connect(server, c.host);
    ASSERT_TRUE(stream) << stream.error().Text;
    std::string got;
    std::array<char, 8> buf{};
    // A read may return only part of the greeting, so pieces are collected until all five bytes
    // are in.
    while (got.size() < 5) {
      auto n = (*stream)->read(buf);
      ASSERT_TRUE(n) << n.error().Text;
      ASSERT_GT(*n, 0U);
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "hello");
    ASSERT_TRUE((*stream)->writeAll("world"));
    // Must come after the write: the server waits for five bytes before it finishes, and seen()
    // waits for the server.
    const Seen& seen = server.seen();
    EXPECT_TRUE(seen.handshake_ok);
    EXPECT_EQ(seen.server_name, c.sni);
    EXPECT_FALSE(seen.alpn_offered);
    EXPECT_EQ(seen.received, "world");
    // The server closed with close_notify: the stream ends cleanly.
    auto end = (*stream)->read(buf);
    ASSERT_TRUE(end) << end.error().Text;
    EXPECT_EQ(*end, 0U);
  }
}

TEST_F(Tls, VerificationFailures) {
  // Each case spoils one thing. The first two trust the right root but ask for a name or address
  // the certificate lacks; the third asks for a good name under a root that did not issue it.
  const struct {
    const char* trusted;
    const char* host;
    std::string error;
  } cases[] = {
      {"ca.pem", "other.test", "tls: failed to verify certificate: hostname mismatch"},
      {"ca.pem", "127.0.0.2", "tls: failed to verify certificate: IP address mismatch"},
      {"other.pem", "localhost",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    // Another file name is another key in the context cache, so the third case cannot pick up the
    // context that trusts ca.pem.
    trust(c.trusted);
    TlsServer server(pki_->leaf(), pki_->leafKey(), Mode::Tls);
    auto stream = connect(server, c.host);
    ASSERT_FALSE(stream) << c.host;
    EXPECT_EQ(stream.error().Text, c.error);
    // The failed handshake closed the client's stream, so the server's accept ends too and the
    // join inside seen() returns.
    EXPECT_FALSE(server.seen().handshake_ok);
  }
}

TEST_F(Tls, BulkBothWays) {
  TlsServer server(pki_->leaf(), pki_->leafKey(), Mode::Bulk);
  auto stream = connect(server, "localhost");
  ASSERT_TRUE(stream) << stream.error().Text;
  std::string got;
  std::array<char, 5000> buf{};  // not a divisor of the record size
  // A full record of 16384 bytes comes out as three reads of 5000 and one of 1384, so the stream
  // must hand out what OpenSSL still holds before it waits for the network again.
  while (got.size() < kBulk) {
    auto n = (*stream)->read(buf);
    ASSERT_TRUE(n) << n.error().Text;
    ASSERT_GT(*n, 0U);
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, std::string(kBulk, 'b'));
  const std::string back(kBulk, 'c');
  // The server reads only after sending everything. Writing before its data was drained could
  // leave both sides blocked on full buffers.
  ASSERT_TRUE((*stream)->writeAll(back));
  EXPECT_EQ(server.seen().received, back);
}

TEST_F(Tls, PlainHttpServer) {
  TlsServer server(pki_->leaf(), pki_->leafKey(), Mode::Plain);
  auto stream = connect(server, "localhost");
  ASSERT_FALSE(stream);
  // The client takes the start of "HTTP/1.1" for a record header, and the letters in the place of
  // the version match no TLS version.
  EXPECT_EQ(stream.error().Text, "tls: handshake failed: wrong version number");
}

TEST_F(Tls, SilentServerHitsDeadline) {
  TlsServer server(pki_->leaf(), pki_->leafKey(), Mode::Silent);
  const auto start = Clock::now();
  auto stream = connect(server, "localhost", milliseconds(300));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(isTimeout(stream.error())) << stream.error().Text;
  // The handshake passes on the inner stream's error unchanged, so the text starts with the TCP
  // read and has no "tls:" in front.
  EXPECT_TRUE(stream.error().Text.starts_with("read tcp 127.0.0.1:")) << stream.error().Text;
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
}

}  // namespace
}  // namespace larkspur::net
