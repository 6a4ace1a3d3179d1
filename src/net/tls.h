// TLS client over any Stream (TCP or a proxy tunnel), through an OpenSSL BIO pair.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "net/stream.h"

namespace larkspur::net {

// Runs the client handshake over `inner` before `deadline`, with the library's default settings:
// the chain is verified against the default trusted roots (SSL_CERT_FILE and SSL_CERT_DIR replace
// them when set), the certificate must match `host` (a name, or an IP literal without brackets),
// SNI carries `host` when it is a name, and no ALPN is offered. The returned stream keeps the
// deadline until setDeadline changes it. Errors: "tls: failed to verify certificate: <reason>",
// "tls: handshake failed: <reason>", "tls: unexpected EOF during handshake", or the error of
// `inner`, unchanged, when reading or writing it failed.
Result<std::unique_ptr<Stream>> tlsClient(std::unique_ptr<Stream> inner, std::string_view host,
                                          Deadline deadline);

}  // namespace larkspur::net
