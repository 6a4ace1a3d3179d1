#include "proxy/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <arpa/inet.h>

#include "base/ascii.h"

namespace larkspur::proxy {
namespace {

// An IP address in 16-byte form; IPv4 addresses are held as IPv4-mapped IPv6 addresses, so
// "1.2.3.4" and "::ffff:1.2.3.4" are the same address.
using Ip = std::array<std::uint8_t, 16>;

bool isMapped(const Ip& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

// Dotted-quad IPv4 (no leading zeros) or IPv6 text without a zone.
std::optional<Ip> parseIp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Ip ip{};
  if (s.find(':') == std::string::npos) {
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, s.c_str(), v4.data()) != 1) return std::nullopt;
    ip[10] = 0xFF;
    ip[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

bool isLoopback(const Ip& ip) {
  if (isMapped(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

// A CIDR range. IPv4 ranges (and IPv6 ranges that reduce to IPv4-mapped ones) match only IPv4
// hosts, other IPv6 ranges only IPv6 hosts.
struct Cidr {
  Ip Network{};
  int Bits = 0;  // prefix length over the 16-byte form
  bool V4 = false;

  bool contains(const Ip& ip) const {
    if (isMapped(ip) != V4) return false;
    for (int i = 0; i < Bits; ++i) {
      auto byte = static_cast<std::size_t>(i / 8);
      unsigned bit = 0x80U >> static_cast<unsigned>(i % 8);
      if ((Network[byte] & bit) != (ip[byte] & bit)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view mask = text.substr(slash + 1);
  auto ip = parseIp(addr);
  if (!ip || mask.empty() || mask.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const bool v4_text = addr.find(':') == std::string_view::npos;
  if (n > (v4_text ? 32 : 128)) return std::nullopt;
  Cidr cidr;
  cidr.Network = *ip;
  if (v4_text) {
    cidr.V4 = true;
    cidr.Bits = 96 + n;
  } else {
    // An IPv6 range keeps the IPv4-mapped prefix only with at least 96 bits.
    cidr.V4 = n >= 96 && isMapped(*ip);
    cidr.Bits = n;
  }
  return cidr;
}

struct IpEntry {
  Ip Address{};
  std::string Port;  // empty: any port
};

struct DomainEntry {
  std::string Suffix;      // always starts with "."
  std::string Port;        // empty: any port
  bool MatchHost = false;  // written without a leading ".": the bare name matches too
};

struct MatchAll {};

using Entry = std::variant<Cidr, IpEntry, DomainEntry, MatchAll>;

// One lower-cased, trimmed NO_PROXY entry; nullopt for an entry without a host.
std::optional<Entry> parseEntry(const std::string& p) {
  if (auto cidr = parseCidr(p)) return Entry{*cidr};
  std::string host = p;
  std::string port;
  if (auto split = url::HostPort::parse(p)) {
    host = std::move(split->Host);
    port = std::move(*split->Port);
  }
  if (auto ip = parseIp(host)) return Entry{IpEntry{*ip, port}};
  if (host.empty()) return std::nullopt;
  // "*.example.com" and ".example.com" match subdomains only; "example.com" also matches itself.
  if (host.starts_with("*.")) host.erase(0, 1);
  bool match_host = host[0] != '.';
  // Built anew rather than insert(0, "."), which trips a false -Wrestrict in GCC 12 at -O2.
  if (match_host) host = "." + host;
  return Entry{DomainEntry{host, port, match_host}};
}

std::vector<Entry> parseNoProxy(std::string_view list) {
  std::vector<Entry> entries;
  while (true) {
    auto comma = list.find(',');
    std::string p = toLowerAscii(trimAscii(list.substr(0, comma), kAsciiSpace));
    if (p == "*") return {MatchAll{}};
    if (!p.empty()) {
      if (auto entry = parseEntry(p)) entries.push_back(std::move(*entry));
    }
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return entries;
}

bool portMatches(const std::string& want, std::string_view port) {
  return want.empty() || want == port;
}

bool matches(const std::vector<Entry>& entries, std::string_view host, std::string_view port) {
  std::string name = toLowerAscii(trimAscii(host, kAsciiSpace));
  std::optional<Ip> ip = parseIp(host);
  for (const Entry& e : entries) {
    if (std::holds_alternative<MatchAll>(e)) return true;
    if (const auto* d = std::get_if<DomainEntry>(&e)) {
      bool hit = name.ends_with(d->Suffix) ||
                 (d->MatchHost && name == std::string_view{d->Suffix}.substr(1));
      if (hit && portMatches(d->Port, port)) return true;
      continue;
    }
    if (!ip) continue;
    if (const auto* c = std::get_if<Cidr>(&e)) {
      if (c->contains(*ip)) return true;
    } else if (const auto* i = std::get_if<IpEntry>(&e)) {
      if (i->Address == *ip && portMatches(i->Port, port)) return true;
    }
  }
  return false;
}

// A proxy setting as a URL. A value without a usable scheme is read as "http://" + value; a value
// that does not parse that way either means no proxy.
std::optional<url::Url> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = url::parse(value);
  if (u && url::proxyKind(u->Scheme)) {
    return std::move(*u);
  }
  auto with_scheme = url::parse("http://" + value);
  if (!with_scheme) return std::nullopt;
  return std::move(*with_scheme);
}

}  // namespace

Settings readSettings(const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
      const char* v = getenv_fn(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  Settings s;
  s.HttpProxy = get("HTTP_PROXY", "http_proxy");
  s.HttpsProxy = get("HTTPS_PROXY", "https_proxy");
  s.NoProxy = get("NO_PROXY", "no_proxy");
  // An empty REQUEST_METHOD counts as unset, as a CGI server always gives it a method.
  const char* method = getenv_fn("REQUEST_METHOD");
  s.Cgi = method != nullptr && *method != '\0';
  return s;
}

const Settings& processSettings() {
  static std::once_flag once;
  static Settings settings;
  std::call_once(once, [] {
    // getenv runs once, under call_once, before any other thread can read these settings.
    settings = readSettings([](const char* name) {
      return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    });
  });
  return settings;
}

Result<std::optional<url::Url>> proxyFor(const Settings& settings, const url::Url& request) {
  std::optional<url::Url> proxy;
  if (request.Scheme == "https") {
    proxy = parseProxy(settings.HttpsProxy);
  } else if (request.Scheme == "http") {
    proxy = parseProxy(settings.HttpProxy);
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" request header, so it is never
    // trusted, whatever the exceptions say.
    if (proxy && settings.Cgi) return fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (!proxy) return std::optional<url::Url>();

  std::string port = url::port(request);
  if (port.empty()) port = std::to_string(url::defaultPort(request.Scheme));
  const std::string host = url::hostname(request);
  // A bracket left in the host means it cannot be written as host:port: go direct.
  if (host.find_first_of("[]") != std::string::npos) return std::optional<url::Url>();
  if (toLowerAscii(host) == "localhost") return std::optional<url::Url>();
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::optional<url::Url>();
  if (excluded(settings.NoProxy, host, port)) return std::optional<url::Url>();
  return proxy;
}

bool excluded(std::string_view no_proxy, std::string_view host, std::string_view port) {
  return matches(parseNoProxy(no_proxy), host, port);
}

}  // namespace larkspur::proxy
