#include "net/tls.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls_context.h"

namespace larkspur::net {

namespace {

// One TLS record's worth of plaintext, the unit OpenSSL writes in.
constexpr std::size_t kRecordChunk = std::size_t{16} * 1024;

class TlsStream : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, SSL* ssl, BIO* network)
      : inner_(std::move(inner)), ssl_(ssl), network_(network) {}
  ~TlsStream() override {
    SSL_free(ssl_);  // also frees the internal half of the pair
    BIO_free(network_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<void> handshake() {
    while (true) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) return flush();
      const int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (auto f = flush(); !f) return f;
        if (code == SSL_ERROR_WANT_WRITE) continue;
        auto got = fill();
        if (!got) return got.error();
        if (*got == 0) return fail("tls: unexpected EOF during handshake");
        continue;
      }
      // Send whatever alert OpenSSL queued, so the server learns why; its failure adds nothing.
      (void)flush();
      if (const long verify = SSL_get_verify_result(ssl_);  // NOLINT(google-runtime-int)
          verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(verify));
      }
      return fail("tls: handshake failed: " + sslReason());
    }
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
    while (true) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf.data(), want);
      if (r > 0) return static_cast<std::size_t>(r);
      const int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        return fail("tls: " + sslReason());
      }
      // Records OpenSSL wants to send while reading (key updates, alerts) go out first.
      if (auto f = flush(); !f) return f.error();
      if (code == SSL_ERROR_WANT_WRITE) continue;
      auto got = fill();
      if (!got) return got.error();
      if (*got == 0) return std::size_t{0};
    }
  }

  Result<void> writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), kRecordChunk));
      const int r = SSL_write(ssl_, bytes.data(), chunk);
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        if (auto f = flush(); !f) return f;
        continue;
      }
      const int code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_WANT_WRITE) {
        if (auto f = flush(); !f) return f;
        continue;
      }
      if (code == SSL_ERROR_WANT_READ) {
        if (auto f = flush(); !f) return f;
        auto got = fill();
        if (!got) return got.error();
        if (*got == 0) return fail("tls: unexpected EOF");
        continue;
      }
      return fail("tls: " + sslReason());
    }
    return ok();
  }

  void setDeadline(Deadline deadline) override { inner_->setDeadline(deadline); }
  void close() override { inner_->close(); }

 private:
  // Moves the records OpenSSL produced to the inner stream.
  Result<void> flush() {
    std::array<char, kRecordChunk> buf{};
    while (BIO_ctrl_pending(network_) > 0) {
      const int n = BIO_read(network_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (auto w = inner_->writeAll(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          !w) {
        return w;
      }
    }
    return ok();
  }

  // Reads once from the inner stream into OpenSSL's side of the pair; 0 means the peer ended it.
  Result<std::size_t> fill() {
    std::array<char, kRecordChunk> buf{};
    const std::size_t room = std::min(BIO_ctrl_get_write_guarantee(network_), buf.size());
    // OpenSSL asks for more only after taking what it holds, and a record fits the pair's
    // buffer; a full buffer here would be our fault, so fail rather than lose bytes.
    if (room == 0) return fail("tls: receive buffer full");
    auto n = inner_->read(std::span<char>(buf.data(), room));
    if (!n || *n == 0) return n;
    if (BIO_write(network_, buf.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
      return fail("tls: receive buffer full");
    }
    return n;
  }

  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  BIO* network_;
};

}  // namespace

Result<std::unique_ptr<Stream>> tlsClient(std::unique_ptr<Stream> inner, std::string_view host,
                                          Deadline deadline) {
  // The context the HTTP client's connections use too: a changed SSL_CERT_FILE or SSL_CERT_DIR
  // counts from the next connection on.
  auto ctx = clientContext();
  if (!ctx) return ctx.error();
  ERR_clear_error();
  SSL* ssl = SSL_new(*ctx);
  if (ssl == nullptr) return fail("tls: " + sslReason());

  BIO* internal = nullptr;
  BIO* network = nullptr;
  if (BIO_new_bio_pair(&internal, 0, &network, 0) != 1) {
    SSL_free(ssl);
    return fail("tls: " + sslReason());
  }
  SSL_set_bio(ssl, internal, internal);
  SSL_set_connect_state(ssl);
  inner->setDeadline(deadline);
  auto stream = std::make_unique<TlsStream>(std::move(inner), ssl, network);

  if (auto named = expectServer(ssl, std::string(host)); !named) return named.error();

  if (auto h = stream->handshake(); !h) {
    stream->close();
    return h.error();
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace larkspur::net
