#include "http/request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::http {
namespace {

// What libcurl puts on the wire from our list: every entry but the "Name:" suppressions.
std::string sent(const WireForm& w) {
  std::string out;
  for (const auto& line : w.Lines) {
    if (line.back() != ':') out += line + "\r\n";
  }
  return out;
}

Request request(std::string method, std::string url, Header headers, std::string body = "") {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text);
  r->Headers = std::move(headers);
  return std::move(*r);
}

WireForm wire(const Request& r, bool absolute = false) {
  WireOptions options;
  options.DefaultUserAgent = "larkspur-client/0.1.9";
  options.AbsoluteTarget = absolute;
  if (absolute) options.ProxyAuthorization = "Basic cHU6cHc=";
  return buildWireForm(r, options);
}

TEST(CanonicalHeaderKey, UpperCasesWordStartsAndLeavesInvalidNamesAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-request-id", "X-Request-Id"},
      {"X-REQUEST-ID", "X-Request-Id"},
      {"content-type", "Content-Type"},
      {"-x-", "-X-"},
      {"x_y", "X_y"},
      {"bad name", "bad name"},
      {"b\xc3\xa4"
       "d",
       "b\xc3\xa4"
       "d"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(NewRequest, RefusesBadMethodsAndUnparsableUrls) {
  EXPECT_EQ(newRequest("GE T", "http://h/", "").error().Text, R"(net/http: invalid method "GE T")");
  EXPECT_EQ(newRequest("P\n", "http://h/", "").error().Text, R"(net/http: invalid method "P\n")");
  EXPECT_EQ(newRequest("GET", ":8080", "").error().Text,
            R"(parse ":8080": missing protocol scheme)");
  EXPECT_EQ(newRequest("GET", "127.0.0.1:8080/x", "").error().Text,
            R"(parse "127.0.0.1:8080/x": first path segment in URL cannot contain colon)");
  auto r = newRequest("", "http://h:/p", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Url.Host, "h");  // an empty port is dropped
}

TEST(OperationName, FirstByteAsGivenRestLower) {
  EXPECT_EQ(operationName("GET"), "Get");
  EXPECT_EQ(operationName(""), "Get");
  EXPECT_EQ(operationName("post"), "post");
  EXPECT_EQ(operationName("PURGE"), "Purge");
  EXPECT_EQ(requestError("POST", "http://u:***@h/", "boom").Text,
            R"(Post "http://u:***@h/": boom)");
}

TEST(CheckSendable, RefusesWhatCannotBeSent) {
  struct Case {
    std::string url;
    Header headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://h/", {{"Bad Name", {"v"}}}, R"(net/http: invalid header field name "Bad Name")"},
      {"http://h/", {{"", {"v"}}}, R"(net/http: invalid header field name "")"},
      {"http://h/",
       {{"X-A", {"ok", "a\r\nb"}}},
       R"(net/http: invalid header field value for "X-A")"},
      {"http://h/", {{"X-A", {"a\x7f"}}}, R"(net/http: invalid header field value for "X-A")"},
      {"http://h/", {{"Host", {"a\nb"}}}, R"(net/http: invalid header field value for "Host")"},
      {"ftp://h/", {{"Bad Name", {"v"}}}, R"(unsupported protocol scheme "ftp")"},
      {"localhost:8080", {}, R"(unsupported protocol scheme "localhost")"},
      {"/relative", {}, R"(unsupported protocol scheme "")"},
      {"http:///path", {}, "http: no Host in request URL"},
      {"http://h/", {{"X-A", {"tab\tok"}}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = checkSendable(request("GET", c.url, c.headers));
    EXPECT_EQ(checked ? "" : checked.error().Text, c.want) << c.url;
  }
}

TEST(CheckHttp2, RefusesConnectionSpecificHeaders) {
  struct Case {
    Header headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"Connection", {"close"}}}, ""},
      {{{"Connection", {"Keep-Alive"}}}, ""},
      {{{"Connection", {"upgrade"}}}, R"(http2: invalid Connection request header: ["upgrade"])"},
      {{{"Connection", {"close", "close"}}},
       R"(http2: invalid Connection request header: ["close" "close"])"},
      {{{"Transfer-Encoding", {"chunked"}}}, ""},
      {{{"Transfer-Encoding", {""}}}, ""},
      {{{"Transfer-Encoding", {"gzip"}}},
       R"(http2: invalid Transfer-Encoding request header: ["gzip"])"},
      {{{"Upgrade", {""}}}, ""},
      {{{"Upgrade", {"websocket"}}}, R"(http2: invalid Upgrade request header: ["websocket"])"},
      {{{"Keep-Alive", {"timeout=5"}}, {"Proxy-Connection", {"x"}}}, ""},
  };
  for (const auto& c : cases) {
    auto checked = checkHttp2(request("GET", "https://h/", c.headers));
    EXPECT_EQ(checked ? "" : checked.error().Text, c.want);
  }
}

TEST(WireForm, HeaderBlockPerRequestShape) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    Header headers;
    std::string body;
    std::string want;
  };
  const std::string ua = "User-Agent: larkspur-client/0.1.9\r\n";
  const std::vector<Case> cases = {
      {"get",
       "GET",
       "http://127.0.0.1:8080/hook",
       {},
       "",
       "Host: 127.0.0.1:8080\r\n" + ua + "Accept-Encoding: gzip\r\n"},
      {"post sorted by canonical name",
       "POST",
       "http://h/",
       {{"X-B", {"b"}},
        {"X-A", {"a"}},
        {"Content-Type", {"application/json"}},
        {"X-Larkspur-Client", {"0.1.9"}}},
       R"({"a":1})",
       "Host: h\r\n" + ua +
           "Content-Length: 7\r\nContent-Type: application/json\r\nX-A: a\r\nX-B: b\r\n"
           "X-Larkspur-Client: 0.1.9\r\nAccept-Encoding: gzip\r\n"},
      {"post empty",
       "POST",
       "http://h/",
       {},
       "",
       "Host: h\r\n" + ua + "Content-Length: 0\r\nAccept-Encoding: gzip\r\n"},
      {"patch empty",
       "PATCH",
       "http://h/",
       {},
       "",
       "Host: h\r\n" + ua + "Content-Length: 0\r\nAccept-Encoding: gzip\r\n"},
      {"lower-case post empty",
       "post",
       "http://h/",
       {},
       "",
       "Host: h\r\n" + ua + "Accept-Encoding: gzip\r\n"},
      {"delete empty",
       "DELETE",
       "http://h/",
       {},
       "",
       "Host: h\r\n" + ua + "Accept-Encoding: gzip\r\n"},
      {"get with body",
       "GET",
       "http://h/",
       {},
       "hello",
       "Host: h\r\n" + ua + "Content-Length: 5\r\nAccept-Encoding: gzip\r\n"},
      {"head", "HEAD", "http://h/", {}, "", "Host: h\r\n" + ua},
      {"user agent first value trimmed",
       "GET",
       "http://h/",
       {{"User-Agent", {" \tagent/1 ", "second"}}},
       "",
       "Host: h\r\nUser-Agent: agent/1\r\nAccept-Encoding: gzip\r\n"},
      {"empty user agent sends none",
       "GET",
       "http://h/",
       {{"User-Agent", {"", "x"}}},
       "",
       "Host: h\r\nAccept-Encoding: gzip\r\n"},
      {"blank user agent sends an empty line",
       "GET",
       "http://h/",
       {{"User-Agent", {"  "}}},
       "",
       "Host: h\r\nUser-Agent: \r\nAccept-Encoding: gzip\r\n"},
      {"framing headers and Host of the event ignored",
       "POST",
       "http://h:81/",
       {{"Content-Length", {"999"}},
        {"Transfer-Encoding", {"chunked"}},
        {"Trailer", {"X"}},
        {"Host", {"evil"}}},
       "0123456789",
       "Host: h:81\r\n" + ua + "Content-Length: 10\r\nAccept-Encoding: gzip\r\n"},
      {"values trimmed, empty value kept, duplicates in order",
       "GET",
       "http://h/",
       {{"X-Dup", {" one", "two\t"}}, {"X-Empty", {""}}, {"X-Tab", {"a\tb"}}},
       "",
       "Host: h\r\n" + ua +
           "X-Dup: one\r\nX-Dup: two\r\nX-Empty: \r\nX-Tab: a\tb\r\nAccept-Encoding: gzip\r\n"},
      {"authorization from user info",
       "GET",
       "http://user:pa%20ss@h/",
       {},
       "",
       "Host: h\r\n" + ua + "Authorization: Basic dXNlcjpwYSBzcw==\r\nAccept-Encoding: gzip\r\n"},
      {"user without password",
       "GET",
       "http://user@h/",
       {},
       "",
       "Host: h\r\n" + ua + "Authorization: Basic dXNlcjo=\r\nAccept-Encoding: gzip\r\n"},
      {"event authorization wins",
       "GET",
       "http://user:pw@h/",
       {{"Authorization", {"Bearer t"}}},
       "",
       "Host: h\r\n" + ua + "Authorization: Bearer t\r\nAccept-Encoding: gzip\r\n"},
      {"range: no gzip",
       "GET",
       "http://h/",
       {{"Range", {"bytes=0-1"}}},
       "",
       "Host: h\r\n" + ua + "Range: bytes=0-1\r\n"},
      {"own accept-encoding: no gzip",
       "GET",
       "http://h/",
       {{"Accept-Encoding", {"br"}}},
       "",
       "Host: h\r\n" + ua + "Accept-Encoding: br\r\n"},
      {"empty accept-encoding: gzip added",
       "GET",
       "http://h/",
       {{"Accept-Encoding", {""}}},
       "",
       "Host: h\r\n" + ua + "Accept-Encoding: \r\nAccept-Encoding: gzip\r\n"},
      {"ipv6 zone removed from Host",
       "GET",
       "http://[fe80::1%25eth0]:8080/",
       {},
       "",
       "Host: [fe80::1]:8080\r\n" + ua + "Accept-Encoding: gzip\r\n"},
  };
  for (const auto& c : cases) {
    const WireForm w = wire(request(c.method, c.url, c.headers, c.body));
    EXPECT_EQ(sent(w), c.want) << c.name;
  }
}

TEST(WireForm, MethodAndBodyModes) {
  struct Case {
    std::string method;
    std::string body;
    bool no_body, send_body, custom;
  };
  const std::vector<Case> cases = {
      {"", "", false, false, false},     {"GET", "", false, false, false},
      {"GET", "x", false, true, true},   {"POST", "", false, true, false},
      {"post", "", false, false, true},  {"post", "x", false, true, true},
      {"PURGE", "", false, false, true}, {"HEAD", "", true, false, false},
  };
  for (const auto& c : cases) {
    const WireForm w = wire(request(c.method, "http://h/", {}, c.body));
    EXPECT_EQ(w.Method, c.method.empty() ? "GET" : c.method);
    EXPECT_EQ(w.NoBody, c.no_body) << c.method;
    EXPECT_EQ(w.SendBody, c.send_body) << c.method << " " << c.body;
    EXPECT_EQ(w.CustomMethod, c.custom) << c.method << " " << c.body;
  }
}

TEST(WireForm, SuppressesLibcurlDefaultsTheRequestDoesNotCarry) {
  const auto suppressions = [](const WireForm& w) {
    std::string out;
    for (const auto& line : w.Lines) {
      if (line.back() == ':') out += line + " ";
    }
    return out;
  };
  EXPECT_EQ(suppressions(wire(request("POST", "http://h/", {}, "x"))),
            "Accept: Expect: Content-Type: Proxy-Connection: Transfer-Encoding: ");
  EXPECT_EQ(suppressions(wire(request("POST", "http://h/",
                                      {{"Accept", {"*/*"}},
                                       {"Expect", {"100-continue"}},
                                       {"Content-Type", {"text/plain"}},
                                       {"Transfer-Encoding", {"chunked"}},
                                       {"User-Agent", {""}}},
                                      "x"))),
            "User-Agent: Proxy-Connection: Transfer-Encoding: ");
}

TEST(WireForm, TargetsAndConnection) {
  auto w = wire(request("GET", "http://h:8080/a%2Fb/c?q=1 2&x#frag", {}));
  EXPECT_EQ(w.ConnectUrl, "http://h:8080/");
  EXPECT_EQ(w.Target, "/a%2Fb/c?q=1 2&x");
  EXPECT_EQ(wire(request("GET", "http://h", {})).Target, "/");

  w = wire(request("POST", "http://h:8080/p?q", {{"Connection", {"keep-alive, Close"}}}), true);
  EXPECT_EQ(w.Target, "http://h:8080/p?q");
  EXPECT_TRUE(w.CloseConnection);
  EXPECT_NE(sent(w).find("Proxy-Authorization: Basic cHU6cHc=\r\nAccept-Encoding: gzip\r\n"),
            std::string::npos);
  EXPECT_EQ(w.Tunnel,
            (std::vector<std::string>{"User-Agent: larkspur-client/0.1.9",
                                      "Proxy-Authorization: Basic cHU6cHc=", "Proxy-Connection:"}));
  EXPECT_FALSE(wire(request("GET", "http://h/", {{"Connection", {"keep-alive"}}})).CloseConnection);
}

}  // namespace
}  // namespace larkspur::http
