#include "proxy/proxy.h"

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::proxy {
namespace {

// An upper-case name that is set but empty must not hide the lower-case one: HTTP_PROXY="" with
// http_proxy="b" gives "b". An empty REQUEST_METHOD likewise leaves Cgi false.
TEST(ReadSettings, UpperCaseFirstThenLowerCase) {
  struct Case {
    std::map<std::string, std::string> env;
    // Filled by position in the rows: HttpProxy, HttpsProxy, NoProxy, Cgi. Reordering the fields
    // of Settings would silently change what the rows mean.
    Settings want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "a"},
        {"http_proxy", "b"},
        {"HTTPS_PROXY", "c"},
        {"https_proxy", "d"},
        {"NO_PROXY", "e"},
        {"no_proxy", "f"},
        {"REQUEST_METHOD", "GET"}},
       {"a", "c", "e", true}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "b"}, {"https_proxy", "d"}, {"no_proxy", "f"}},
       {"b", "d", "f", false}},
      {{{"REQUEST_METHOD", ""}}, {}},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: null for a name that is absent, otherwise a pointer into the row's
    // map. The map outlives the call, and readSettings copies each value into a string, so no
    // pointer is kept.
    Settings s = readSettings([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.HttpProxy, c.want.HttpProxy);
    EXPECT_EQ(s.HttpsProxy, c.want.HttpsProxy);
    EXPECT_EQ(s.NoProxy, c.want.NoProxy);
    EXPECT_EQ(s.Cgi, c.want.Cgi);
  }
}

// The environment changes only while no other thread of the test runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
TEST(ProcessSettings, ReadsTheEnvironmentOnceEvenWhenFirstCalledConcurrently) {
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://first:1", 1), 0);
  std::array<const Settings*, 4> seen{};
  {
    std::vector<std::jthread> threads;
    threads.reserve(seen.size());
    for (auto& s : seen) threads.emplace_back([&s] { s = &processSettings(); });
  }
  for (const Settings* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(processSettings().HttpsProxy, "http://first:1");
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://second:2", 1), 0);
  EXPECT_EQ(processSettings().HttpsProxy, "http://first:1");
  ASSERT_EQ(unsetenv("HTTPS_PROXY"), 0);
}
// NOLINTEND(concurrency-mt-unsafe)

TEST(Excluded, MatchesNamesSuffixesAddressesRangesAndPorts) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool want;
  };
  const Case cases[] = {
      {"", "example.com", "80", false},
      {"example.com", "example.com", "80", true},
      {"example.com", "www.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},
      {"example.com", "example.com.evil", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "a.b.example.com", "80", true},
      {"*.example.com", "a.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"EXAMPLE.com", "Example.COM", "80", true},
      {" a.test ,\tb.test ", "b.test", "443", true},
      {"a.test,,", "c.test", "443", false},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      {"example.com:", "example.com", "80", true},  // an empty port means any port
      {":80", "example.com", "80", false},          // no host: ignored
      {"10.0.0.1", "10.0.0.1", "80", true},
      {"10.0.0.1", "10.0.0.2", "80", false},
      {"10.0.0.1:8080", "10.0.0.1", "80", false},
      {"10.0.0.1:8080", "10.0.0.1", "8080", true},
      {"10.0.0.1", "::ffff:10.0.0.1", "80", true},
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", "80", true},
      {"10.0.0.0/33", "10.0.0.1", "80", false},  // not a range, not a name that matches
      {"192.168.1.0/24", "192.168.1.255", "443", true},
      {"192.168.1.0/24", "192.168.2.1", "443", false},
      {"2001:db8::/32", "2001:db8::1", "80", true},
      {"2001:db8::/32", "2001:db9::1", "80", false},
      {"::/0", "1.2.3.4", "80", false},  // an IPv6 range never covers IPv4 hosts
      {"::ffff:10.0.0.0/104", "10.9.9.9", "80", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", "80", false},
      {"2001:db8::1", "2001:db8::1", "80", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"*", "anything.test", "1", true},
      {"a.test,*", "10.0.0.1", "1", true},
      {"*.", "x.test", "80", false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the streamed inputs are what tells which row
    // failed.
    EXPECT_EQ(excluded(c.no_proxy, c.host, c.port), c.want)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyFor, ChoosesByScheme) {
  struct Case {
    Settings settings;
    const char* request = nullptr;
    const char* want = nullptr;  // the proxy URL, "" for direct, or the error text
    bool error = false;
  };
  const Settings both{"http://hp:3128", "http://sp:3128", "", false};
  const Case cases[] = {
      {both, "http://example.com/", "http://hp:3128"},
      {both, "https://example.com/", "http://sp:3128"},
      {both, "ws://example.com/", ""},  // callers map ws and wss first
      {{"", "http://sp:3128", "", false}, "http://example.com/", ""},
      {{"http://hp:3128", "", "", false}, "https://example.com/", ""},
      // Values without a usable scheme are http proxies.
      {{"hp:3128", "", "", false}, "http://example.com/", "http://hp:3128"},
      {{"10.0.0.5:3128", "", "", false}, "http://example.com/", "http://10.0.0.5:3128"},
      {{"u:pw@hp", "", "", false}, "http://example.com/", "http://u:pw@hp"},
      {{"", "https://u:pw@sp:443", "", false}, "https://example.com/", "https://u:pw@sp:443"},
      {{"", "socks5://sp:1080", "", false}, "https://example.com/", "socks5://sp:1080"},
      {{"", "socks5h://sp", "", false}, "https://example.com/", "socks5h://sp"},
      // A value that does not parse even as http://value means no proxy.
      {{"a b", "", "", false}, "http://example.com/", ""},
      {{"%zz", "", "", false}, "http://example.com/", ""},
      // Loopback names and addresses go direct.
      {both, "http://localhost:8080/", ""},
      {both, "http://LocalHost/", ""},
      {both, "https://127.0.0.1/", ""},
      {both, "https://127.9.9.9:8443/", ""},
      {both, "http://[::1]:8080/", ""},
      {both, "http://[::ffff:127.0.0.1]/", ""},
      {both, "http://localhost.example.com/", "http://hp:3128"},
      {both, "http://128.0.0.1/", "http://hp:3128"},
      // NO_PROXY, with the scheme's default port when the URL has none.
      {{"http://hp", "http://sp", "example.com", false}, "https://api.example.com/", ""},
      {{"http://hp", "http://sp", "example.com:443", false}, "https://example.com/", ""},
      {{"http://hp", "http://sp", "example.com:443", false}, "http://example.com/", "http://hp"},
      {{"http://hp", "http://sp", "example.com:8080", false}, "http://example.com:8080/", ""},
      {{"http://hp", "http://sp", "*", false}, "https://example.com/", ""},
      // A host that cannot be written as host:port goes direct.
      {both, "http://a[b/", ""},
      // Under CGI an http proxy is refused for every plain-http request, exceptions or not.
      {{"http://hp", "http://sp", "*", true},
       "http://localhost/",
       "refusing to use HTTP_PROXY value in CGI environment",
       true},
      {{"http://hp", "http://sp", "", true}, "https://example.com/", "http://sp"},
      {{"", "http://sp", "", true}, "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    auto request = url::parse(c.request);
    ASSERT_TRUE(request) << c.request;
    auto got = proxyFor(c.settings, *request);
    if (c.error) {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().Text, c.want);
      continue;
    }
    ASSERT_TRUE(got) << c.request << ": " << got.error().Text;
    EXPECT_EQ(got->has_value() ? url::toString(**got) : "", c.want)
        << c.request << " HTTP_PROXY=" << c.settings.HttpProxy
        << " HTTPS_PROXY=" << c.settings.HttpsProxy << " NO_PROXY=" << c.settings.NoProxy;
  }
}

}  // namespace
}  // namespace larkspur::proxy
