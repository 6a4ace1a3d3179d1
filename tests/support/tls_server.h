// Test helpers: a throwaway certificate authority with the environment pointed at it, and the
// server side of TLS, CONNECT and SOCKS5 peers for loopback servers running on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"
#include "support/test_pki.h"

namespace larkspur::testsupport {

// An authority, a leaf for "localhost" and 127.0.0.1 signed by it, and an unrelated authority,
// written under a directory of this process.
class Pki {
 public:
  Pki() {
    // A fresh path each time: the client keeps its roots per path.
    static int made = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("larkspur-pki-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(dir_ / "empty");
    ca_key_.reset(EVP_EC_gen("P-256"));
    ca_ = makeCert(ca_key_.get(), "larkspur test root", nullptr, nullptr, nullptr);
    leaf_key_.reset(EVP_EC_gen("P-256"));
    leaf_ = makeCert(leaf_key_.get(), "localhost", ca_.get(), ca_key_.get(),
                     "DNS:localhost,IP:127.0.0.1");
    other_key_.reset(EVP_EC_gen("P-256"));
    other_ = makeCert(other_key_.get(), "another root", nullptr, nullptr, nullptr);
    writePem(dir_ / "ca.pem", ca_.get());
    writePem(dir_ / "other.pem", other_.get());
    server_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_, leaf_.get());
    SSL_CTX_use_PrivateKey(server_, leaf_key_.get());
    SSL_CTX_set_alpn_select_cb(server_, selectAlpn, nullptr);
  }
  ~Pki() {
    SSL_CTX_free(server_);
    std::filesystem::remove_all(dir_);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // Trust only ca.pem or other.pem; both variables are set, whatever the machine has.
  void trust(const char* file) const {
    ::setenv("SSL_CERT_FILE", (dir_ / file).c_str(), 1);    // NOLINT(concurrency-mt-unsafe)
    ::setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }

  // Server context with the leaf; picks "h2" when offered, else the client's first protocol.
  SSL_CTX* server() const { return server_; }
  // The leaf and its key, for a server context of a test's own.
  X509* leaf() const { return leaf_.get(); }
  EVP_PKEY* leafKey() const { return leaf_key_.get(); }

 private:
  static int selectAlpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* /*arg*/) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    // Without an overlap this yields the client's first protocol.
    (void)SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen);
    if (chosen == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  std::filesystem::path dir_;
  Key ca_key_, leaf_key_, other_key_;
  Cert ca_, leaf_, other_;
  SSL_CTX* server_ = nullptr;
};

// One side of a test server's connection: a blocking socket, with TLS or without.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { SSL_free(ssl_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool acceptTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    const bool ok = SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string alpn() const {
    const unsigned char* data = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(ssl_, &data, &size);
    return data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : "";
  }
  // At least one byte, or <= 0 at the end or on failure.
  long read(char* buf, std::size_t size) {  // NOLINT(google-runtime-int)
    if (ssl_ == nullptr) return ::recv(fd_, buf, size, 0);
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    ERR_clear_error();
    return n;
  }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = ssl_ == nullptr  // NOLINT(google-runtime-int)
                         ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                         : SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads up to and including the blank line that ends an HTTP head.
  std::string readHead() {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && read(&c, 1) == 1) {
      head.push_back(c);
    }
    return head;
  }
  bool readExact(std::string& out, std::size_t n) {
    out.assign(n, '\0');
    for (std::size_t got = 0; got < n;) {
      const auto r = read(out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  // Echoes until the end of the stream.
  void echo() {
    char buf[16384];
    while (true) {
      const auto n = read(buf, sizeof buf);
      if (n <= 0 || !write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
  // Waits until the client leaves (or the socket's time limit passes).
  void drain() {
    char buf[512];
    while (read(buf, sizeof buf) > 0) {
    }
  }
  // Relays both ways between this side and a new connection to 127.0.0.1:port.
  void relayTo(std::uint16_t port) {
    const int up = connectLoopback(port);
    if (up < 0) return;
    char buf[16384];
    for (int idle = 0; idle < 100;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
      const bool buffered = ssl_ != nullptr && SSL_pending(ssl_) > 0;
      if (!buffered && ::poll(p, 2, 50) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      if (buffered || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto n = read(buf, sizeof buf);
        if (n <= 0 || ::send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || !write(std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    }
    ::close(up);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace larkspur::testsupport
