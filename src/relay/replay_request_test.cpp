// The request that an event becomes, compared with the way it was built before the event kept its
// headers as one list: every header value put through addHeader under each name of the map form.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/header_name.h"
#include "base/version.h"
#include "event/webhook_event.h"
#include "http/request.h"
#include "relay/replay.h"

namespace larkspur::relay {
namespace {

// Events whose headers try what the list must do as the map did: names that differ only in case
// (and so meet in canonical form), names out of order, repeated "headers" objects, absent and
// empty lists, long names, names that are not tokens, values with blanks and line breaks.
const std::vector<std::string> kEvents = {
    R"({"id":"1","method":"POST","query":"a=1&b=%20","headers":{"X-B":["2"],"x-a":["1"],"X-A":["0"],"Content-Type":["application/json"],"User-Agent":["ua"]},"body":"aGk="})",
    R"({"headers":{"x-a-very-long-header-name-indeed":["v1","v2"],"X-A-Very-Long-Header-Name-Indeed":["v0"]}})",
    R"({"headers":{"B":["1"],"A":["2"]},"Headers":{"B":["3"],"C":[],"D":null}})",
    R"({"method":"GET","headers":{"host":["elsewhere"],"content-length":["999"],"transfer-encoding":["chunked"],"connection":["close"],"expect":["100-continue"]},"body":"AAEC"})",
    R"({"method":"HEAD","headers":{"range":["bytes=0-1"],"accept-encoding":[""],"user-agent":["",""]}})",
    R"({"headers":{"bad name":["x"],"":["y"],"x-larkspur-client":["forged"],"\u00e9":["z"]}})",
    R"({"headers":{"X-Space":["  padded\t"],"X-Break":["a\r\nb"]},"query":"q#frag"})",
    R"({"headers":{"authorization":["Bearer t"],"Cookie":["c=1","d=2"]},"method":"PUT"})",
    R"({"headers":{"X-\u0045sc":["caf\u00e9 \"q\"","\ud800"],"X-Nul":[null,"a\u0000b"]}})",
    R"({"headers":{"A":["1"]},"headers":null,"Headers":{"Z":[")" + std::string(5000, 'z') +
        R"("]}})",
    R"(null)",
};

std::vector<std::string> corpusEvents() {
  std::vector<std::string> events = kEvents;
  for (const char* dir : {"event_decode", "event_differential"}) {
    const std::filesystem::path path = std::filesystem::path(LARKSPUR_EVENT_CORPUS) / dir;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      std::ifstream in(entry.path(), std::ios::binary);
      events.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return events;
}

http::HeaderSet headersAsBefore(const std::optional<event::EventHeaders>& headers) {
  http::HeaderSet out;
  if (!headers) return out;
  for (const auto& [name, values] : headers->toMap()) {
    if (!values) continue;
    for (const auto& value : *values) http::addHeader(out, name, value);
  }
  return out;
}

std::string http2Text(const HeaderFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out.append(name).append(": ").append(value).append("\n");
  return out;
}

// The head bytes over HTTP/1.1, the fields over HTTP/2, or the reason either refuses.
std::string wire(const http::Request& r) {
  std::string out;
  if (auto sendable = http::checkSendable(r); !sendable) {
    out = "refused: " + sendable.error().Text + "\n";
  } else {
    http::RequestHead head;
    http::HeadOptions options;
    options.DefaultUserAgent = "larkspur-client/0.1.9";
    http::buildRequestHead(r, options, head);
    out = head.Bytes;
  }
  if (auto h2 = http::checkHttp2(r); !h2) return out + "h2 refused: " + h2.error().Text;
  bool added_gzip = false;
  return out + http2Text(http::http2Fields(r, "larkspur-client/0.1.9", added_gzip));
}

TEST(ReplayRequest, HeadersMovedFromTheListGiveTheBytesTheMapGave) {
  std::size_t compared = 0;
  for (const std::string& message : corpusEvents()) {
    auto decoded = event::decodeEvent(message);
    if (!decoded) continue;
    for (const std::string target : {"http://127.0.0.1:8080/hook/", "http://u:pw@127.0.0.1:8080"}) {
      const std::string url = requestUrl(target, decoded->Query);
      auto before = http::newRequest(decoded->Method, url, decoded->Body.value_or(""));
      auto now = http::newRequest(decoded->Method, url, decoded->Body.value_or(""));
      ASSERT_TRUE(before && now) << message;
      before->Headers = headersAsBefore(decoded->Headers);
      auto headers = decoded->Headers;
      moveHeaders(headers, now->Headers);
      for (http::Request* r : {&*before, &*now}) {
        r->Headers.set(kClientHeader, {kVersion});
      }
      EXPECT_EQ(now->Headers, before->Headers) << message;
      EXPECT_EQ(wire(*now), wire(*before)) << message;
      ++compared;
    }
  }
  EXPECT_GE(compared, 2 * kEvents.size());
}

// The identification header as a constant of the request gives the bytes that it gave as an
// entry of the set, in its place among the names, with credentials from the target and in place
// of the event's own value (valid or not).
TEST(ReplayRequest, TheFixedIdentificationHeaderGivesTheBytesOfTheSetEntry) {
  std::vector<std::string> messages = corpusEvents();
  messages.emplace_back(
      R"({"method":"POST","headers":{"x-larkspur-client":["9\n"],"zz":["1"],"Accept":["a"]}})");
  messages.emplace_back(R"({"headers":{"X-Larkspur-Client":["1"],"Authorization":["Bearer b"]}})");
  std::size_t compared = 0;
  for (const std::string& message : messages) {
    auto decoded = event::decodeEvent(message);
    if (!decoded) continue;
    for (const std::string target : {"http://127.0.0.1:8080/hook/", "http://u:pw@127.0.0.1:8080"}) {
      const std::string url = requestUrl(target, decoded->Query);
      auto entry = http::newRequest(decoded->Method, url, decoded->Body.value_or(""));
      auto fixed = http::newRequest(decoded->Method, url, decoded->Body.value_or(""));
      ASSERT_TRUE(entry && fixed) << message;
      auto headers = decoded->Headers;
      moveHeaders(headers, entry->Headers);
      entry->Headers.set(kClientHeader, {kVersion});
      headers = decoded->Headers;
      moveHeaders(headers, fixed->Headers);
      fixed->Headers.erase(kClientHeader);
      fixed->Fixed = {kClientHeader, kVersion};
      EXPECT_EQ(wire(*fixed), wire(*entry)) << message;
      ++compared;
    }
  }
  EXPECT_GE(compared, 2 * kEvents.size() + 4);
}

// Where the decoder marks an event's set as checked, walking it finds nothing either, so the
// exchange that skips the walk refuses nothing it would have sent.
TEST(ReplayRequest, TheDecodersMarkAgreesWithTheWalk) {
  std::size_t marked = 0;
  std::size_t unmarked = 0;
  for (const std::string& message : corpusEvents()) {
    auto decoded = event::decodeEvent(message);
    if (!decoded || !decoded->Headers) continue;
    http::HeaderSet set;
    moveHeaders(decoded->Headers, set);
    if (set.checked()) {
      EXPECT_TRUE(http::checkHeaderBytes(set)) << message;
      ++marked;
    } else {
      ++unmarked;
    }
  }
  EXPECT_GT(marked, 0U);
  EXPECT_GT(unmarked, 0U);
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"headers":{}})", true},
      {R"({"headers":{"A":["1"],"b":[null],"C":[]}})", true},
      {R"({"headers":{"A":["1\t2"]}})", true},
      {R"({"headers":{"A":["1\r\n2"]}})", false},
      {R"({"headers":{"A":["\u007f"]}})", false},
      {R"({"headers":{"A B":["1"]}})", false},
      {R"({"headers":{"":["1"]}})", false},
      {R"({"headers":{"A":["1"]},"Headers":{"B":["\n"]}})", false},
  };
  for (const auto& [message, checked] : cases) {
    auto decoded = event::decodeEvent(message);
    ASSERT_TRUE(decoded && decoded->Headers) << message;
    http::HeaderSet set;
    moveHeaders(decoded->Headers, set);
    EXPECT_EQ(set.checked(), checked) << message;
  }
}

std::string described(const Result<http::Request>& r) {
  if (!r) return "error: " + r.error().Text;
  const url::Url& u = r->Url;
  std::string out = "method " + r->Method + "; url " + url::toString(u) + "; scheme " + u.Scheme +
                    "; opaque " + u.Opaque + "; host " + u.Host + "; path " + u.Path + "; raw " +
                    u.RawPath + "; query " + u.RawQuery + "; fragment " + u.Fragment + "; " +
                    u.RawFragment;
  if (u.User) {
    out.append("; user ")
        .append(u.User->Username)
        .append(":")
        .append(u.User->Password.value_or("-"));
  }
  out.append(u.ForceQuery ? "; ?" : "").append(u.OmitHost ? "; omit" : "");
  return out.append("; body ").append(r->Body);
}

// The target read once gives every event the request that parsing its whole URL gave, for every
// form of target and for queries that can change how the URL reads.
TEST(ReplayRequest, TheTargetReadOnceGivesTheRequestOfTheWholeUrl) {
  const std::vector<std::string> targets = {
      "http://127.0.0.1:8080",
      "http://localhost:8080/hook/",
      "https://example.com/a%2Fb/c//",
      "http://u:p%40ss@[::1]:9000/x",
      "http://u@h:/p",
      "HTTP://H.Example/P?already=1",
      "http://h/p#frag",
      "http://h/\xC3\xA9 x",
      "localhost:8080",
      "127.0.0.1:8080",
      "//h/p",
      "/relative",
      "",
      "http://[::1",
      "http://h:x/",
      "mailto:someone@example.com",
  };
  const std::vector<std::string> queries = {
      "", "a=1", "?x", "a=1#frag", "q=%zz", "sp ace", "a=1?b", "x\x7F", "c\r\n", "\xC3\xA9=1",
  };
  const std::vector<std::string> methods = {"POST", "", "post", "BAD METHOD"};
  for (const auto& target_text : targets) {
    const ReplayTarget target(target_text);
    for (const auto& query : queries) {
      for (const auto& method : methods) {
        const std::string url = requestUrl(target_text, query);
        EXPECT_EQ(described(target.request(method, query, url, "b")),
                  described(http::newRequest(method, url, "b")))
            << target_text << " + " << query << " (" << method << ")";
      }
    }
  }
}

TEST(ReplayRequest, CanonicalNamesInPlaceAreTheRequestsOwn) {
  for (const std::string name :
       {"x-request-id", "X-REQUEST-ID", "content-type", "a", "-a-", "x--y", "1st-header",
        "bad name", "", "\xC3\xA9-x", "x_y-z", "ALL-CAPS-AND-A-VERY-LONG-NAME-TOO"}) {
    std::string in_place = name;
    canonicalizeHeaderName(in_place);
    EXPECT_EQ(in_place, http::canonicalHeaderKey(name)) << name;
  }
}

}  // namespace
}  // namespace larkspur::relay
