#include "http/request.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::http {
namespace {

using Fields = HeaderFields;

Request request(const std::string& method, const std::string& url, HeaderSet headers,
                std::string body = "") {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text);
  r->Headers = std::move(headers);
  return std::move(*r);
}

RequestHead head(const Request& r, bool absolute = false) {
  HeadOptions options;
  options.DefaultUserAgent = "larkspur-client/0.1.9";
  options.AbsoluteTarget = absolute;
  if (absolute) options.ProxyAuthorization = "Basic cHU6cHc=";
  RequestHead out;
  // The output starts out holding stale text. If buildRequestHead appended instead of replacing,
  // this text would stand in front and the comparisons of whole heads and request lines would
  // fail.
  out.Bytes = "left over from the previous request";
  buildRequestHead(r, options, out);
  return out;
}

// The header lines of a head: everything between the request line and the empty line.
std::string headerLines(const RequestHead& h) {
  const auto first = h.Bytes.find("\r\n");
  EXPECT_TRUE(h.Bytes.ends_with("\r\n\r\n")) << h.Bytes;
  // The count leaves out the final empty line but keeps the line end of the last header. For "GET
  // / HTTP/1.1\r\nHost: h\r\n\r\n", first is 14 and the size 27, so the 9 characters from offset
  // 16 remain: "Host: h\r\n".
  return h.Bytes.substr(first + 2, h.Bytes.size() - first - 4);
}

TEST(CanonicalHeaderKey, UpperCasesWordStartsAndLeavesInvalidNamesAlone) {
  // A name with a space or a non-ASCII byte is not a valid header name and comes back unchanged.
  // An underscore is valid but starts no new word, hence "X_y". The literal with \xa4 is split
  // because a hex escape takes in every hex digit that follows, and "d" is one.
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
  // A scheme cannot begin with a digit, so this address is taken for a relative path and fails on
  // its colon. "localhost:8080" does parse, with "localhost" as its scheme, and is refused later
  // by checkSendable.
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
    HeaderSet headers;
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
    HeaderSet headers;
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

TEST(RequestHead, HeaderLinesPerRequestShape) {
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    HeaderSet headers;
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
    EXPECT_EQ(headerLines(head(request(c.method, c.url, c.headers, c.body))), c.want) << c.name;
  }
}

TEST(RequestHead, RequestLineAndBodyModes) {
  struct Case {
    std::string method;
    std::string body;
    HeaderSet headers;
    std::string line;
    bool send_body, head_method, gzip, close, expect;
  };
  const std::vector<Case> cases = {
      {"", "", {}, "GET / HTTP/1.1", false, false, true, false, false},
      {"GET", "x", {}, "GET / HTTP/1.1", true, false, true, false, false},
      {"POST", "", {}, "POST / HTTP/1.1", false, false, true, false, false},
      {"post", "x", {}, "post / HTTP/1.1", true, false, true, false, false},
      {"PURGE", "", {}, "PURGE / HTTP/1.1", false, false, true, false, false},
      {"HEAD", "x", {}, "HEAD / HTTP/1.1", false, true, false, false, false},
      {"POST",
       "x",
       {{"Connection", {"keep-alive, Close"}}, {"Expect", {"100-Continue"}}},
       "POST / HTTP/1.1",
       true,
       false,
       true,
       true,
       true},
      {"POST",
       "",
       {{"Expect", {"100-continue"}}},
       "POST / HTTP/1.1",
       false,
       false,
       true,
       false,
       false},
      {"GET",
       "",
       {{"Connection", {"keep-alive"}}},
       "GET / HTTP/1.1",
       false,
       false,
       true,
       false,
       false},
  };
  for (const auto& c : cases) {
    const RequestHead h = head(request(c.method, "http://h/", c.headers, c.body));
    EXPECT_EQ(h.Bytes.substr(0, h.Bytes.find("\r\n")), c.line);
    EXPECT_EQ(h.SendBody, c.send_body) << c.method << " " << c.body;
    EXPECT_EQ(h.HeadMethod, c.head_method) << c.method;
    EXPECT_EQ(h.AddedGzip, c.gzip) << c.method;
    EXPECT_EQ(h.CloseConnection, c.close) << c.method;
    EXPECT_EQ(h.ExpectContinue, c.expect) << c.method << " " << c.body;
  }
}

TEST(RequestHead, TargetsAndProxyCredentials) {
  EXPECT_EQ(head(request("GET", "http://h:8080/a%2Fb/c?q=1 2&x#frag", {})).Bytes,
            "GET /a%2Fb/c?q=1%202&x HTTP/1.1\r\nHost: h:8080\r\n"
            "User-Agent: larkspur-client/0.1.9\r\nAccept-Encoding: gzip\r\n\r\n");
  // The query never breaks the request line: what it may not carry is escaped, the rest stays.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"x HTTP/1.0", "GET /hook?x%20HTTP/1.0 HTTP/1.1"},
      {"a=caf\xc3\xa9&b=%41%zz", "GET /hook?a=caf%C3%A9&b=%41%zz HTTP/1.1"},
      {"q=\"{|}\"&r=a+b", "GET /hook?q=\"{|}\"&r=a+b HTTP/1.1"},
  };
  for (const auto& [query, line] : queries) {
    const std::string bytes = head(request("GET", "http://h/hook?" + query, {})).Bytes;
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), line) << query;
  }
  EXPECT_EQ(head(request("GET", "http://h", {})).Bytes.substr(0, 16), "GET / HTTP/1.1\r\n");

  EXPECT_EQ(head(request("POST", "http://h:8080/p?q", {{"X-A", {"a"}}}, "{}"), true).Bytes,
            "POST http://h:8080/p?q HTTP/1.1\r\nHost: h:8080\r\n"
            "User-Agent: larkspur-client/0.1.9\r\nContent-Length: 2\r\nX-A: a\r\n"
            "Proxy-Authorization: Basic cHU6cHc=\r\nAccept-Encoding: gzip\r\n\r\n");
  // The request's own Proxy-Authorization stays in its place and is not doubled.
  EXPECT_EQ(
      headerLines(head(request("GET", "http://h/", {{"Proxy-Authorization", {"Basic x"}}}), true)),
      "Host: h\r\nUser-Agent: larkspur-client/0.1.9\r\nProxy-Authorization: Basic x\r\n"
      "Accept-Encoding: gzip\r\n");
}

TEST(Http2Fields, LowerCaseNamesWithoutConnectionSpecificHeaders) {
  auto r = request("POST", "https://us:pw@h/p",
                   {{"Host", {"evil"}},
                    {"Connection", {"keep-alive"}},
                    {"Proxy-Connection", {"x"}},
                    {"Keep-Alive", {"5"}},
                    {"Transfer-Encoding", {"chunked"}},
                    {"Upgrade", {""}},
                    {"Content-Length", {"99"}},
                    {"Trailer", {"X-T"}},
                    {"X-Dup", {" one ", "two"}},
                    {"X-Empty", {""}}},
                   "{}");
  bool gzip = false;
  EXPECT_EQ(http2Fields(r, "agent/1", gzip), (Fields{{"user-agent", "agent/1"},
                                                     {"content-length", "2"},
                                                     {"authorization", "Basic dXM6cHc="},
                                                     {"trailer", "X-T"},
                                                     {"x-dup", "one"},
                                                     {"x-dup", "two"},
                                                     {"x-empty", ""},
                                                     {"accept-encoding", "gzip"}}));
  EXPECT_TRUE(gzip);

  r = request("HEAD", "https://h/", {{"User-Agent", {""}}, {"Accept-Encoding", {"br"}}});
  EXPECT_EQ(http2Fields(r, "agent/1", gzip), (Fields{{"accept-encoding", "br"}}));
  EXPECT_FALSE(gzip);
}

// HTTP/2 carries TE only as "trailers": the element survives from any list that holds it, once,
// in the header's place; a TE without it is left out.
TEST(Http2Fields, TeOnlyAsTrailers) {
  const std::vector<std::pair<std::vector<std::string>, Fields>> cases = {
      {{"trailers"}, {{"te", "trailers"}}},
      {{"Trailers"}, {{"te", "trailers"}}},
      {{"gzip"}, {}},
      {{""}, {}},
      {{"trailers, gzip"}, {{"te", "trailers"}}},
      {{"gzip;q=0.5,  trailers "}, {{"te", "trailers"}}},
      {{"gzip", "trailers"}, {{"te", "trailers"}}},
      {{"trailers", "trailers"}, {{"te", "trailers"}}},
      {{"trailersx", "deflate"}, {}},
  };
  for (const auto& [values, te] : cases) {
    const Request r = request("GET", "https://h/", {{"Te", values}, {"X-After", {"v"}}});
    bool gzip = false;
    Fields want = {{"user-agent", "agent/1"}};
    want.insert(want.end(), te.begin(), te.end());
    want.push_back({"x-after", "v"});
    want.push_back({"accept-encoding", "gzip"});
    EXPECT_EQ(http2Fields(r, "agent/1", gzip), want) << values[0];
  }
}

}  // namespace
}  // namespace larkspur::http
