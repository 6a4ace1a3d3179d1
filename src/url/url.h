// URLs (RFC 3986 syntax): parsing, writing back, resolving references, redacting passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::url {

struct UserInfo {
  std::string Username;                 // decoded
  std::optional<std::string> Password;  // decoded; nullopt when no ":" was written
};

// scheme:opaque?query#fragment or scheme://userinfo@host/path?query#fragment
struct Url {
  std::string Scheme;            // lower case
  std::string Opaque;            // set when the text after "scheme:" does not start with "/"
  std::optional<UserInfo> User;  // present when "@" was written in the authority
  std::string Host;              // host or host:port, as written ("[::1]:80" keeps its brackets)
  std::string Path;              // decoded
  std::string RawPath;           // the escaped path as written, when it differs from the default
  bool ForceQuery = false;       // "?" written with nothing after it
  std::string RawQuery;          // as written, without "?"
  std::string Fragment;          // decoded
  std::string RawFragment;       // as written, when it differs from the default encoding
  bool OmitHost = false;         // "scheme:///path" style: empty authority
};

// Parses an absolute URL or a reference. Error text: `parse "<text before #>": <reason>`, e.g.
// "missing protocol scheme", "first path segment in URL cannot contain colon",
// `invalid port ":x" after host`, "missing ']' in host", `invalid URL escape "%zz"`,
// `invalid character " " in host name`, "net/url: invalid control character in URL",
// "net/url: invalid userinfo".
Result<Url> parse(std::string_view text);

// The URL written back as text (the standard string form).
std::string toString(const Url& u);

// `u` with `path` (unescaped) in place of its path, written back as toString writes it: the
// path escaped where it needs to be, every other part kept.
std::string withPath(Url u, std::string path);

// The URL written back as toString writes it (escapes normalised), with a password shown as
// "***": the decoded user name, ":***@". Without a password it equals toString. For errors
// that name a URL the client made.
std::string toStringRedacted(const Url& u);

// The URL text as the user wrote it, with only its password replaced by "***"; every other
// byte stays. Text that does not parse, or has no password, is returned unchanged.
std::string redactAsWritten(std::string_view text);

// The same for text whose parse the caller already holds (`parsed` came from `text`).
std::string redactAsWritten(std::string text, const Url& parsed);

// The escaped path: RawPath when it is a valid encoding of Path, else Path escaped (upper-case
// hex).
std::string escapedPath(const Url& u);

// The request target: path (escaped, "/" when empty) plus "?query"; for opaque URLs the opaque
// part. Only bytes a request line may carry go out: a blank, a control byte, DEL or a byte above
// 0x7F in the query or the opaque part is written as %XX, everything else as written.
std::string requestUri(const Url& u);

// A host and a port, as a URL's authority writes them ("example.com:80", "[::1]:443").
struct HostPort {
  std::string Host;                 // without IPv6 brackets; a zone stays ("fe80::1%eth0")
  std::optional<std::string> Port;  // nullopt when none is written; empty for "host:"

  // Splits host[:port] as held in Url::Host. The port is what follows the last ":" when it is
  // all digits (the only port a parsed URL holds); otherwise the whole text is the host. One
  // pair of brackets around the host is removed.
  static HostPort split(std::string_view authority);

  // Reads "host:port" or "[host]:port" typed by a user (a NO_PROXY entry), where the port is
  // required but may be any text; nullopt when there is no ":", a bracket is out of place, or
  // an unbracketed host holds a ":".
  static std::optional<HostPort> parse(std::string_view text);

  // "host:port", with brackets around a host that holds ":" (an IPv6 address).
  static std::string join(std::string_view host, std::string_view port);
};

// Host without port and without IPv6 brackets; port without ":" (empty when none).
std::string hostname(const Url& u);
std::string port(const Url& u);

// A port number written as decimal digits only, 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The port a URL of this (lower-case) scheme means when it writes none: 80 for http and ws, 443
// for https and wss, 1080 for socks5 and socks5h; 0 for any other scheme.
std::uint16_t defaultPort(std::string_view scheme);

// The proxies the client can go through, by the (lower-case) scheme of the proxy URL: an HTTP
// proxy spoken to in the clear or over TLS, or a SOCKS5 proxy (socks5h the same to us: the
// proxy resolves the destination's name either way).
enum class ProxyKind { Http, Https, Socks5, Socks5h };

// The kind a proxy URL's scheme names; nullopt for a scheme no proxy has.
std::optional<ProxyKind> proxyKind(std::string_view scheme);

inline bool isSocks(std::optional<ProxyKind> kind) {
  return kind == ProxyKind::Socks5 || kind == ProxyKind::Socks5h;
}

// Resolves a reference (a Location header, say) against a base URL, RFC 3986 section 5.2.
Result<Url> resolve(const Url& base, std::string_view reference);

}  // namespace larkspur::url
