#include "http/route.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/base64.h"
#include "base/quote.h"

namespace larkspur::http {
namespace {

bool isHttpProxy(const url::Url& proxy) {
  const auto kind = url::proxyKind(proxy.Scheme);
  return kind == url::ProxyKind::Http || kind == url::ProxyKind::Https;
}

// The port of a split authority: the written one, else the scheme's default ("host:" counts as
// none written). A parsed URL's port holds digits only, so what url::parsePort refuses is either
// a zero, passed on as 0, or a number above 65535.
Result<std::uint16_t> portOf(const url::HostPort& authority, std::string_view scheme) {
  if (!authority.Port || authority.Port->empty()) return url::defaultPort(scheme);
  const std::string& written = *authority.Port;
  if (const auto port = url::parsePort(written)) return *port;
  if (written.find_first_not_of('0') == std::string::npos) return std::uint16_t{0};
  return fail("dial tcp: address " + written + ": invalid port");
}

bool sameUser(const std::optional<url::UserInfo>& a, const std::optional<url::UserInfo>& b) {
  if (!a || !b) return !a && !b;
  return a->Username == b->Username && a->Password == b->Password;
}

// Every field, so that two URLs the same here write the same text, and so the same route key.
bool sameUrl(const url::Url& a, const url::Url& b) {
  return a.Scheme == b.Scheme && a.Opaque == b.Opaque && sameUser(a.User, b.User) &&
         a.Host == b.Host && a.Path == b.Path && a.RawPath == b.RawPath &&
         a.ForceQuery == b.ForceQuery && a.RawQuery == b.RawQuery && a.Fragment == b.Fragment &&
         a.RawFragment == b.RawFragment && a.OmitHost == b.OmitHost;
}

bool sameProxy(const std::optional<url::Url>& a, const std::optional<url::Url>& b) {
  if (!a || !b) return !a && !b;
  return sameUrl(*a, *b);
}

}  // namespace

Result<std::shared_ptr<const Route>> RouteMemo::plan(const url::Url& target,
                                                     std::optional<url::Url> proxy) {
  if (route_ && scheme_ == target.Scheme && host_ == target.Host && sameProxy(proxy_, proxy)) {
    return route_;
  }
  auto planned = planRoute(target, proxy);
  if (!planned) return planned.error();
  route_ = std::make_shared<const Route>(std::move(*planned));
  scheme_ = target.Scheme;
  host_ = target.Host;
  proxy_ = std::move(proxy);
  return route_;
}

Result<Route> planRoute(const url::Url& target, std::optional<url::Url> proxy) {
  url::HostPort proxy_hop;
  std::uint16_t proxy_port = 0;
  if (proxy) {
    const std::string& scheme = proxy->Scheme;
    if (!url::proxyKind(scheme)) {
      return fail("unsupported proxy scheme " + quote(scheme));
    }
    proxy_hop = url::HostPort::split(proxy->Host);
    auto port = portOf(proxy_hop, scheme);
    if (!port) return port.error();
    proxy_port = *port;
  }
  url::HostPort target_hop = url::HostPort::split(target.Host);
  const auto target_port = portOf(target_hop, target.Scheme);
  if (!target_port) return target_port.error();

  Route route;
  if (proxy && isHttpProxy(*proxy) && target.Scheme == "http") {
    route.Key = "proxy " + url::toString(*proxy);
    route.Dial.Host = std::move(proxy_hop.Host);
    route.Dial.Port = proxy_port;
    route.Dial.Tls = proxy->Scheme == "https";
    route.AbsoluteTarget = true;
    if (proxy->User) {
      route.ProxyAuthorization =
          basicCredentials(proxy->User->Username, proxy->User->Password.value_or(""));
    }
    return route;
  }

  std::array<char, 8> digits{};
  auto* const digits_end =
      std::to_chars(digits.data(), digits.data() + digits.size(), *target_port).ptr;
  route.Key.reserve(target.Scheme.size() + target_hop.Host.size() + 12);
  route.Key.append(target.Scheme).append("://").append(target_hop.Host).append(":");
  route.Key.append(digits.data(), digits_end);
  if (proxy) route.Key.append(" via ").append(url::toString(*proxy));

  route.Dial.Host = std::move(target_hop.Host);
  route.Dial.Port = *target_port;
  route.Dial.Tls = target.Scheme == "https";
  if (route.Dial.Tls) route.Dial.Alpn = {"h2", "http/1.1"};
  route.Dial.Tunnel = std::move(proxy);
  return route;
}

}  // namespace larkspur::http
