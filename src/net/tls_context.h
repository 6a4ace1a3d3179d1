// The client TLS settings every connection of the process shares.
#pragma once

#include <string>

#include <openssl/ssl.h>

#include "base/result.h"

namespace larkspur::net {

// The client context for the trusted roots in force now: the default roots, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name when set. Made once per distinct pair of values and kept
// for the life of the process, so a changed variable counts from the next connection on while
// connections with unchanged roots load nothing. Peers are verified. Any thread.
// Errors: "tls: loading trusted roots: <reason>", "tls: <reason>".
Result<SSL_CTX*> clientContext();

// The reason of the last queued OpenSSL error ("wrong version number"); empties the queue.
std::string sslReason();

// True when `host` is an IPv4 or IPv6 literal (without brackets).
bool ipLiteral(const std::string& host);

// Checks the certificate against `host` (a name or an IP literal) and sends a name as SNI.
// Error: "tls: invalid server name: <host>".
Result<void> expectServer(SSL* ssl, const std::string& host);

}  // namespace larkspur::net
