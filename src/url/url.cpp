#include "url/url.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"

namespace larkspur::url {
namespace {

// Which component a byte is escaped or unescaped for; the rules differ per component.
// RequestLine is for escaping only: what a request line cannot carry in a query or an opaque part.
enum class Mode { Path, Host, Zone, UserPassword, Fragment, RequestLine };

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters, ":" and the IPv6 brackets: bytes that stand unescaped in a host and in any
// encoded component.
bool isSubDelimOrBracket(char c) {
  return std::string_view("!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

// True when byte `c` must be written as %XX in the given component.
bool shouldEscape(char c, Mode mode) {
  if (mode == Mode::RequestLine) {
    // A blank, a control byte, DEL or a byte above 0x7F.
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b >= 0x7f;
  }
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters may appear in a registered name; ":" and "[]" belong to host:port and IPv6
    // literals. "<", ">" and '"' are let through because a host cannot carry escaped ASCII, so
    // escaping them would make the result unparsable.
    if (isSubDelimOrBracket(c) || c == '<' || c == '>' || c == '"') return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          // The path is handled as a whole, so "/", ";" and "," may stay; only "?" would end it.
          return c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Appends s with every byte the component cannot carry written as %XX (upper-case hex).
void appendEscaped(std::string& out, std::string_view s, Mode mode) {
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHexDigits[b >> 4]);
      out.push_back(kUpperHexDigits[b & 15]);
    } else {
      out.push_back(c);
    }
  }
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, mode);
  return out;
}

Error escapeError(std::string_view escape_text) {
  return Error{"invalid URL escape " + quote(escape_text)};
}

Error invalidHostError(std::string_view character) {
  return Error{"invalid character " + quote(character) + " in host name"};
}

// Checks the escape at s[i] ("%" and two hex digits) against the component's rules.
Result<void> checkEscape(std::string_view s, std::size_t i, Mode mode) {
  if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
    return escapeError(s.substr(i, 3));
  }
  std::string_view seq = s.substr(i, 3);
  // A host may escape only bytes outside ASCII, plus "%25" which introduces an IPv6 zone.
  if (mode == Mode::Host && hexValue(s[i + 1]) < 8 && seq != "%25") return escapeError(seq);
  if (mode == Mode::Zone) {
    // A zone may escape anything it could hold unescaped, and a blank.
    auto v = static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
    if (seq != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) return escapeError(seq);
  }
  return ok();
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  bool has_escape = false;
  const bool host_like = mode == Mode::Host || mode == Mode::Zone;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      has_escape = true;
      auto r = checkEscape(s, i, mode);
      if (!r) return r.error();
      i += 2;
    } else if (host_like && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
      return invalidHostError(s.substr(i, 1));
    }
  }
  if (!has_escape) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// True when `s` holds only bytes that may stand unescaped in the component, or escapes.
bool validEncoded(std::string_view s, Mode mode) {
  // "@" is a pchar extra; "[" and "]" are not in the grammar but left alone by browsers; "%"
  // starts an escape, decoded later.
  return std::ranges::all_of(s, [mode](char c) {
    return isSubDelimOrBracket(c) || c == '@' || c == '%' || !shouldEscape(c, mode);
  });
}

bool containsControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUserinfo(std::string_view s) {
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return std::ranges::all_of(
      s, [&](char c) { return isAlnum(c) || kAllowed.find(c) != std::string_view::npos; });
}

// Splits a leading "scheme:" off. The scheme is letters first, then letters, digits, "+", "-" and
// "."; anything else before a ":" means there is no scheme at all.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IPv6 literal, perhaps with a zone introduced by "%25", perhaps followed by ":port".
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return fail("invalid port " + quote(colon_port) + " after host");
    }
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Mode::Host);
      if (!before) return before.error();
      auto zone_text = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!zone_text) return zone_text.error();
      auto after = unescape(host.substr(close), Mode::Host);
      if (!after) return after.error();
      return *before + *zone_text + *after;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return fail("invalid port " + quote(colon_port) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

Result<void> parseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return ok();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return fail("net/url: invalid userinfo");
  UserInfo user;
  auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::UserPassword);
    if (!password) return password.error();
    user.Password = std::move(*password);
  }
  u.User = std::move(user);
  return ok();
}

// Sets Path from its escaped form, keeping the written form in RawPath only when the default
// escaping would write it differently.
Result<void> setPath(Url& u, std::string_view escaped) {
  auto path = unescape(escaped, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  u.RawPath = escape(u.Path, Mode::Path) == escaped ? std::string() : std::string(escaped);
  return ok();
}

Result<void> setFragment(Url& u, std::string_view escaped) {
  auto fragment = unescape(escaped, Mode::Fragment);
  if (!fragment) return fragment.error();
  u.Fragment = std::move(*fragment);
  u.RawFragment =
      escape(u.Fragment, Mode::Fragment) == escaped ? std::string() : std::string(escaped);
  return ok();
}

std::string escapedFragment(const Url& u) {
  if (!u.RawFragment.empty() && validEncoded(u.RawFragment, Mode::Fragment)) {
    auto f = unescape(u.RawFragment, Mode::Fragment);
    if (f && *f == u.Fragment) return u.RawFragment;
  }
  return escape(u.Fragment, Mode::Fragment);
}

// Everything before "#": scheme, authority, path and query.
Result<Url> parseNoFragment(std::string_view raw) {
  Url u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  u.Scheme = toLowerAscii(split->first);
  std::string_view rest = split->second;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A rootless text after the scheme is opaque ("mailto:x", "localhost:8080").
      u.Opaque = std::string(rest);
      return u;
    }
    // A relative reference whose first segment holds ":" would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto r = parseAuthority(authority, u);
    if (!r) return r.error();
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }

  auto r = setPath(u, rest);
  if (!r) return r.error();
  return u;
}

// Merges and cleans paths: "." and ".." segments are removed; the result starts with "/" unless
// it is empty, and a trailing "." or ".." leaves a trailing "/".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string_view written = std::string_view{dst}.substr(1);
      auto index = written.rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst = "/" + std::string(written.substr(0, index));
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// "//", user information and host, when the URL has an authority to write.
template <class WriteUser>
void formatAuthority(const Url& u, std::string_view path, WriteUser write_user, std::string& out) {
  if (u.Scheme.empty() && u.Host.empty() && !u.User) return;
  // "scheme:/path" is kept without "//", unless the escaped path itself starts with "//" (as
  // "ws:/%2Fx/}" does once escaped again): then the empty authority is written, or the path's
  // first segment would read as a host.
  if (u.OmitHost && u.Host.empty() && !u.User && !path.starts_with("//")) return;
  if (!u.Host.empty() || !u.Path.empty() || u.User) out += "//";
  if (u.User) {
    write_user(out, *u.User);
    out.push_back('@');
  }
  out += escape(u.Host, Mode::Host);
}

// The URL text with the user information written by `write_user`.
template <class WriteUser>
std::string format(const Url& u, WriteUser write_user) {
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme;
    out.push_back(':');
  }
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    std::string path = escapedPath(u);
    formatAuthority(u, path, write_user, out);
    if (!path.empty() && path[0] != '/' && !u.Host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds ":" gets "./" so that it cannot read as a
      // scheme when parsed again.
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) {
    out.push_back('?');
    out += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    out.push_back('#');
    out += escapedFragment(u);
  }
  return out;
}

}  // namespace

Result<Url> parse(std::string_view text) {
  auto hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  auto wrapped = [&](const Error& e) { return Error{"parse " + quote(before) + ": " + e.Text}; };
  // Control bytes are refused wherever they stand, the fragment included.
  if (containsControl(text)) return wrapped(Error{"net/url: invalid control character in URL"});
  auto u = parseNoFragment(before);
  if (!u) return wrapped(u.error());
  if (hash != std::string_view::npos) {
    auto r = setFragment(*u, text.substr(hash + 1));
    if (!r) return wrapped(r.error());
  }
  return u;
}

std::string toString(const Url& u) {
  return format(u, [](std::string& out, const UserInfo& user) {
    out += escape(user.Username, Mode::UserPassword);
    if (user.Password) {
      out.push_back(':');
      out += escape(*user.Password, Mode::UserPassword);
    }
  });
}

std::string withPath(Url u, std::string path) {
  u.Path = std::move(path);
  u.RawPath.clear();
  return toString(u);
}

std::string toStringRedacted(const Url& u) {
  if (!u.User || !u.User->Password) return toString(u);
  // The user name is shown decoded, as HTTP client errors show it.
  return format(u, [](std::string& out, const UserInfo& user) {
    out += user.Username;
    out += ":***";
  });
}

std::string redactAsWritten(std::string_view text) {
  auto u = parse(text);
  if (!u) return std::string(text);
  return redactAsWritten(std::string(text), *u);
}

std::string redactAsWritten(std::string text, const Url& parsed) {
  if (!parsed.User || !parsed.User->Password) return text;
  // Only the password changes; every other byte stays as written. A parsed password implies
  // "scheme://" or "//" followed by "user:password@".
  const std::string_view written = text;
  auto start = written.find("//");
  auto authority_end = written.find_first_of("/?#", start + 2);
  auto at = written.substr(0, authority_end).rfind('@');
  auto colon = written.find(':', start + 2);
  std::string out(written.substr(0, colon + 1));
  out += "***";
  out += written.substr(at);
  return out;
}

std::string escapedPath(const Url& u) {
  if (!u.RawPath.empty() && validEncoded(u.RawPath, Mode::Path)) {
    auto p = unescape(u.RawPath, Mode::Path);
    if (p && *p == u.Path) return u.RawPath;
  }
  if (u.Path == "*") return "*";
  return escape(u.Path, Mode::Path);
}

// The parser lets blanks and bytes above 0x7F through in a query and an opaque part, and a query
// is otherwise sent as written, so only what a request line cannot carry is escaped there and
// existing escapes stay untouched.
std::string requestUri(const Url& u) {
  std::string result;
  if (u.Opaque.empty()) {
    result = escapedPath(u);
    if (result.empty()) result = "/";
  } else {
    if (u.Opaque.starts_with("//")) result = u.Scheme + ":";
    appendEscaped(result, u.Opaque, Mode::RequestLine);
  }
  if (u.ForceQuery || !u.RawQuery.empty()) {
    result.push_back('?');
    appendEscaped(result, u.RawQuery, Mode::RequestLine);
  }
  return result;
}

HostPort HostPort::split(std::string_view authority) {
  HostPort out;
  std::string_view host = authority;
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    out.Port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.Host = std::string(host);
  return out;
}

std::optional<HostPort> HostPort::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t host_start = 0;
  std::size_t after_host = 0;
  if (text.front() == '[') {
    const auto end = text.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = text.substr(1, end - 1);
    host_start = 1;
    after_host = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', host_start) != std::string_view::npos) return std::nullopt;
  if (text.find(']', after_host) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string HostPort::join(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string hostname(const Url& u) { return HostPort::split(u.Host).Host; }

std::string port(const Url& u) { return HostPort::split(u.Host).Port.value_or(""); }

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (isSocks(proxyKind(scheme))) return 1080;
  return 0;
}

std::optional<ProxyKind> proxyKind(std::string_view scheme) {
  if (scheme == "http") return ProxyKind::Http;
  if (scheme == "https") return ProxyKind::Https;
  if (scheme == "socks5") return ProxyKind::Socks5;
  if (scheme == "socks5h") return ProxyKind::Socks5h;
  return std::nullopt;
}

Result<Url> resolve(const Url& base, std::string_view reference) {
  auto parsed = parse(reference);
  if (!parsed) return parsed.error();
  const Url& ref = *parsed;
  Url out = ref;
  if (ref.Scheme.empty()) out.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // Absolute or network-path reference: only its own dot segments are removed.
    (void)setPath(out, resolvePath(escapedPath(ref), ""));
    return out;
  }
  if (!ref.Opaque.empty()) {
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    return out;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    out.RawQuery = base.RawQuery;
    if (ref.Fragment.empty()) {
      out.Fragment = base.Fragment;
      out.RawFragment = base.RawFragment;
    }
  }
  if (ref.Path.empty() && !base.Opaque.empty()) {
    out.Opaque = base.Opaque;
    out.User.reset();
    out.Host.clear();
    out.Path.clear();
    return out;
  }
  out.Host = base.Host;
  out.User = base.User;
  // The merged path is built from escaped forms, so setting it again cannot fail.
  (void)setPath(out, resolvePath(escapedPath(base), escapedPath(ref)));
  return out;
}

}  // namespace larkspur::url
