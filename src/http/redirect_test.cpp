#include "http/redirect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::http {
namespace {

Chain chainFor(const std::string& method, const std::string& url, HeaderSet headers,
               std::string body) {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r);
  r->Headers = std::move(headers);
  return startChain(std::move(*r));
}

std::string names(const HeaderSet& h) {
  std::string out;
  for (const auto& [name, values] : h) out.append(name).append(" ");
  return out;
}

TEST(Redirect, NextRequestByStatusAndMethod) {
  struct Case {
    std::string method;
    int status;
    std::string location;
    bool follows;
    std::string method_after;
    std::string body_after;
    std::string url_after;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "/hook/", true, "GET", "", "http://h/hook/"},
      {"POST", 302, "other", true, "GET", "", "http://h/a/other"},
      {"post", 303, "http://h/x", true, "GET", "", "http://h/x"},
      {"PUT", 307, "/again", true, "PUT", "body", "http://h/again"},
      {"POST", 308, "//elsewhere:81/p?q", true, "POST", "body", "http://elsewhere:81/p?q"},
      {"GET", 302, "/g", true, "GET", "body", "http://h/g"},
      {"HEAD", 301, "/h", true, "HEAD", "", "http://h/h"},
      {"", 303, "/e", true, "GET", "", "http://h/e"},
      {"POST", 302, "", false, "", "", ""},
      {"POST", 304, "/x", false, "", "", ""},
      {"POST", 300, "/x", false, "", "", ""},
      {"POST", 200, "/x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Chain chain = chainFor(c.method, "http://h/a/b", {}, "body");
    auto next = followRedirect(chain, c.status, c.location);
    ASSERT_TRUE(next) << next.error().Text;
    ASSERT_EQ(*next, c.follows) << c.method << " " << c.status;
    // Rows that do not follow leave the last three columns empty, as there is no next request to
    // compare.
    if (!c.follows) continue;
    const Request& r = chain.current();
    EXPECT_EQ(r.Method, c.method_after) << c.status;
    // GET and HEAD after 301-303 carry no body; 307/308 send it again from its start.
    const bool resend = c.status == 307 || c.status == 308;
    // The body_after column counts only for 307 and 308; for other followed rows the expected body
    // is empty whatever the column holds.
    EXPECT_EQ(r.Body, resend ? c.body_after : "") << c.status;
    EXPECT_EQ(url::toString(r.Url), c.url_after);
  }
}

TEST(Redirect, HeadersOfTheFollowUp) {
  const HeaderSet headers = {{"Content-Type", {"application/json"}},
                             {"Content-Language", {"en"}},
                             {"Authorization", {"Bearer t"}},
                             {"Cookie", {"c=1"}},
                             {"X-Larkspur-Client", {"0.1.9"}}};
  // 301 drops the content headers and sets Referer without user info.
  Chain chain = chainFor("POST", "http://u:p@h/a", headers, "x");
  auto next = followRedirect(chain, 301, "/b");
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(names(chain.current().Headers), "Authorization Cookie Referer X-Larkspur-Client ");
  EXPECT_EQ(chain.current().Headers.at("Referer"), std::vector<std::string>{"http://h/a"});

  // A subdomain keeps credentials; another host loses them for the rest of the chain.
  chain = chainFor("POST", "http://h/a", headers, "x");
  next = followRedirect(chain, 307, "http://api.h:9/b");
  EXPECT_EQ(names(chain.current().Headers),
            "Authorization Content-Language Content-Type Cookie Referer X-Larkspur-Client ");
  next = followRedirect(chain, 307, "http://other/c");
  EXPECT_EQ(names(chain.current().Headers),
            "Content-Language Content-Type Referer X-Larkspur-Client ");
  EXPECT_EQ(chain.current().Headers.at("Referer"), std::vector<std::string>{"http://api.h:9/b"});
  next = followRedirect(chain, 307, "http://h/back");
  EXPECT_EQ(names(chain.current().Headers),
            "Content-Language Content-Type Referer X-Larkspur-Client ");

  // The event's own Referer stays; from https to http there is none.
  chain = chainFor("GET", "https://h/a", {{"Referer", {"mine"}}}, "");
  next = followRedirect(chain, 302, "https://h/b");
  EXPECT_EQ(chain.current().Headers.at("Referer"), std::vector<std::string>{"mine"});
  next = followRedirect(chain, 302, "http://h/c");
  EXPECT_FALSE(chain.current().Headers.contains("Referer"));
}

TEST(Redirect, StopsAfterTenAndReportsBadLocations) {
  Chain chain = chainFor("POST", "http://h/0", {}, "");
  // Ten hops, /1 to /10, use up kMaxRedirects; the eleventh below must fail.
  for (int i = 1; i <= 10; ++i) {
    auto next = followRedirect(chain, 307, "/" + std::to_string(i));
    ASSERT_TRUE(next && *next) << i;
  }
  auto stopped = followRedirect(chain, 307, "/11");
  ASSERT_FALSE(stopped);
  // The text quotes the Location as received, "/11", not the resolved URL.
  EXPECT_EQ(stopped.error().Text, R"(Post "/11": stopped after 10 redirects)");

  // The lower-case method shows that the first letter is not raised in the error text, and the
  // password must appear masked.
  chain = chainFor("get", "http://u:secret@h/a", {}, "");
  auto bad = followRedirect(chain, 302, "http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text,
            R"(get "http://u:***@h/a": failed to parse Location header "http://[::1/x": )"
            R"(parse "http://[::1/x": missing ']' in host)");
}

}  // namespace
}  // namespace larkspur::http
