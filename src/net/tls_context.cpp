/*
 * Builds and caches the OpenSSL client contexts, keyed by the two environment variables that
 * choose the trusted roots, and ties a single connection to the server it expects. A connection is
 * created from the shared context and then passed to expectServer, which has to happen before its
 * handshake.
 */
#include "net/tls_context.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace larkspur::net {

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null.
std::string environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value != nullptr ? value : "";
}

}  // namespace

std::string sslReason() {
  // The code has to be taken before the queue is emptied. The queue belongs to the calling thread.
  const unsigned long code = ERR_peek_last_error();  // NOLINT(google-runtime-int): OpenSSL's type
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

bool ipLiteral(const std::string& host) {
  std::array<unsigned char, 16> ip{};
  return inet_pton(AF_INET, host.c_str(), ip.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), ip.data()) == 1;
}

Result<SSL_CTX*> clientContext() {
  static std::mutex mutex;
  // Never freed: connections anywhere in the process may hold a reference until it ends.
  static auto* contexts = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
  std::pair<std::string, std::string> roots{environment("SSL_CERT_FILE"),
                                            environment("SSL_CERT_DIR")};
  // Held while the context is built, so two threads with the same new roots cannot both create
  // one.
  const std::lock_guard lock(mutex);
  if (auto it = contexts->find(roots); it != contexts->end()) return it->second;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail("tls: " + sslReason());
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return fail("tls: loading trusted roots: " + sslReason());
  }
  // OpenSSL clients do not verify by default; without this the handshake would go on after a bad
  // chain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Idle connections give their record buffers back; thousands may be open at once.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  contexts->emplace(std::move(roots), ctx);
  return ctx;
}

Result<void> expectServer(SSL* ssl, const std::string& host) {
  // SNI may carry only host names, so an address is just matched against the certificate.
  const bool valid = ipLiteral(host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                               SSL_set1_host(ssl, host.c_str()) == 1;
  if (!valid) return fail("tls: invalid server name: " + host);
  return ok();
}

}  // namespace larkspur::net
