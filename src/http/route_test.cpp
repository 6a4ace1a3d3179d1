#include "http/route.h"

#include <string>

#include <gtest/gtest.h>

#include "proxy/proxy.h"

namespace larkspur::http {
namespace {

// A route on one line: "<key> | <dial address>[ tls <alpn...>][ tunnel <proxy>][ | absolute
// <Proxy-Authorization>]".
std::string describe(const Route& r) {
  std::string out = r.Key + " | " + url::HostPort::join(r.Dial.Host, std::to_string(r.Dial.Port));
  if (r.Dial.Tls) out += " tls";
  for (const auto& protocol : r.Dial.Alpn) out += " " + protocol;
  if (r.Dial.Tunnel) out += " tunnel " + url::toString(*r.Dial.Tunnel);
  if (r.AbsoluteTarget) out += " | absolute";
  if (!r.ProxyAuthorization.empty()) out += " " + r.ProxyAuthorization;
  return out;
}

// As the client decides: the proxy from the settings, then the route.
TEST(PlanRoute, EverySchemeProxyAndPort) {
  struct Case {
    std::string url;
    std::string http_proxy, https_proxy, no_proxy;
    std::string want;  // describe(), or the error text
  };
  const Case cases[] = {
      // Direct, with the default port filled in.
      {"http://example.com/p", "", "", "", "http://example.com:80 | example.com:80"},
      {"https://example.com/p", "", "", "",
       "https://example.com:443 | example.com:443 tls h2 http/1.1"},
      {"https://[::1]:8443/", "", "", "", "https://::1:8443 | [::1]:8443 tls h2 http/1.1"},
      {"http://example.com:00080/", "", "", "", "http://example.com:80 | example.com:80"},
      // Plain http through an http or https proxy: the request line names the whole URL, and
      // every target shares the proxy's connections.
      {"http://example.com/p", "http://u:p@proxy:3128", "", "",
       "proxy http://u:p@proxy:3128 | proxy:3128 | absolute Basic dTpw"},
      {"http://example.com/p", "https://u@proxy", "", "",
       "proxy https://u@proxy | proxy:443 tls | absolute Basic dTo="},
      {"http://example.com/p", "proxy:3128", "", "",
       "proxy http://proxy:3128 | proxy:3128 | absolute"},
      // https through an http or https proxy: a CONNECT tunnel, which carries the credentials.
      {"https://example.com/", "", "http://u:p@proxy:3128", "",
       "https://example.com:443 via http://u:p@proxy:3128 | example.com:443 tls h2 http/1.1 "
       "tunnel http://u:p@proxy:3128"},
      {"https://example.com/", "", "https://proxy:8443", "",
       "https://example.com:443 via https://proxy:8443 | example.com:443 tls h2 http/1.1 "
       "tunnel https://proxy:8443"},
      // SOCKS tunnels for either scheme.
      {"http://example.com/", "socks5://proxy", "", "",
       "http://example.com:80 via socks5://proxy | example.com:80 tunnel socks5://proxy"},
      {"https://example.com:8443/", "", "socks5h://u@proxy:1081", "",
       "https://example.com:8443 via socks5h://u@proxy:1081 | example.com:8443 tls h2 http/1.1 "
       "tunnel socks5h://u@proxy:1081"},
      // NO_PROXY, with the request's default port filled in before matching; loopback is direct.
      {"http://a.internal/", "http://proxy:3128", "", ".internal",
       "http://a.internal:80 | a.internal:80"},
      {"http://example.com/", "http://proxy:3128", "", "example.com:80",
       "http://example.com:80 | example.com:80"},
      {"http://example.com:8080/", "http://proxy:3128", "", "example.com:80",
       "proxy http://proxy:3128 | proxy:3128 | absolute"},
      {"http://127.0.0.1:9/", "http://proxy:3128", "", "", "http://127.0.0.1:9 | 127.0.0.1:9"},
      {"https://localhost/", "", "socks5://proxy", "",
       "https://localhost:443 | localhost:443 tls h2 http/1.1"},
      {"http://[::1]:9/", "socks5://proxy", "", "", "http://::1:9 | [::1]:9"},
      // Ports above 65535 fail here, the proxy's first; a 0 is left for the dialer to refuse.
      {"http://example.com:70000/", "", "", "", "dial tcp: address 70000: invalid port"},
      {"http://example.com:70000/", "http://proxy:99999", "", "",
       "dial tcp: address 99999: invalid port"},
      {"https://example.com:70000/", "", "socks5://proxy", "",
       "dial tcp: address 70000: invalid port"},
      {"http://example.com:0/", "", "", "", "http://example.com:0 | example.com:0"},
      {"http://example.com/", "http://proxy:0", "", "",
       "proxy http://proxy:0 | proxy:0 | absolute"},
  };
  for (const auto& c : cases) {
    proxy::Settings settings;
    settings.HttpProxy = c.http_proxy;
    settings.HttpsProxy = c.https_proxy;
    settings.NoProxy = c.no_proxy;
    auto target = url::parse(c.url);
    ASSERT_TRUE(target) << c.url;
    auto chosen = proxy::proxyFor(settings, *target);
    ASSERT_TRUE(chosen) << c.url;
    auto route = planRoute(*target, *chosen);
    EXPECT_EQ(route ? describe(*route) : route.error().Text, c.want) << c.url;
  }

  // Planned once: the memo, given each case twice in a row and the cases one after another,
  // plans what planRoute plans, and gives the second request of a case the route of the first.
  RouteMemo memo;
  for (const auto& c : cases) {
    proxy::Settings settings;
    settings.HttpProxy = c.http_proxy;
    settings.HttpsProxy = c.https_proxy;
    settings.NoProxy = c.no_proxy;
    const auto target = url::parse(c.url).value();
    const auto chosen = proxy::proxyFor(settings, target).value();
    auto first = memo.plan(target, chosen);
    auto again = memo.plan(target, chosen);
    EXPECT_EQ(first ? describe(**first) : first.error().Text, c.want) << c.url;
    ASSERT_EQ(first.hasValue(), again.hasValue()) << c.url;
    if (first) {
      EXPECT_EQ(first->get(), again->get()) << c.url;
    }
  }
  // The same target through another proxy, or none, is planned anew.
  const auto target = url::parse("https://example.com/").value();
  const auto via_a = memo.plan(target, url::parse("http://a:3128").value()).value();
  const auto via_b = memo.plan(target, url::parse("http://b:3128").value()).value();
  const auto direct = memo.plan(target, std::nullopt).value();
  EXPECT_EQ(describe(*via_b),
            "https://example.com:443 via http://b:3128 | example.com:443 tls h2 http/1.1 tunnel "
            "http://b:3128");
  EXPECT_NE(via_a.get(), via_b.get());
  EXPECT_EQ(describe(*direct), "https://example.com:443 | example.com:443 tls h2 http/1.1");

  // Only http, https, socks5 and socks5h proxies are known (a chooser of the caller's may offer
  // any URL).
  auto ftp = planRoute(*url::parse("http://example.com/"), url::parse("ftp://proxy").value());
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text, R"(unsupported proxy scheme "ftp")");
}

}  // namespace
}  // namespace larkspur::http
