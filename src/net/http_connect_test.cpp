#include "net/http_connect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace larkspur::net {
namespace {

TEST(HttpConnect, RequestBytes) {
  EXPECT_EQ(buildConnectRequest("example.com:443", std::nullopt),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "User-Agent: larkspur-client/0.1.9\r\n\r\n");
  EXPECT_EQ(buildConnectRequest("[::1]:80", ProxyCredentials{"Aladdin", "open sesame"}),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "User-Agent: larkspur-client/0.1.9\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// The proxy's answer fed in the given pieces, as the dialer feeds it: the verdict, and the bytes
// that came behind the head (the tunnel's first bytes).
struct Reply {
  Result<void> Verdict = ok();
  std::string Behind;
};

Reply readReply(const std::vector<std::string>& pieces) {
  ConnectReplyReader reader;
  Reply reply;
  for (const std::string& piece : pieces) {
    if (reader.done()) {
      reply.Behind += piece;
      continue;
    }
    auto used = reader.feed(piece);
    if (!used) return Reply{used.error(), {}};
    if (reader.done()) reply.Behind += piece.substr(*used);
  }
  if (!reader.done()) return Reply{fail("unfinished"), {}};
  reply.Verdict = reader.verdict();
  return reply;
}

TEST(HttpConnect, NeverTakesBytesBehindTheAnswer) {
  const std::string answer =
      "HTTP/1.1 200 Connection established\r\nVia: x\r\n folded\r\n\r\nEARLY";
  // Every split of the answer, so the head's end can fall anywhere inside a read.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    const Reply reply = readReply({answer.substr(0, cut), answer.substr(cut), "LATE"});
    ASSERT_TRUE(reply.Verdict) << reply.Verdict.error().Text;
    EXPECT_EQ(reply.Behind, "EARLYLATE");
  }
}

TEST(HttpConnect, Refusals) {
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "Proxy Authentication Required"},
      {"HTTP/1.0 403 Forbidden\nX: y\n\nbody", "Forbidden"},
      {"HTTP/1.1 502 \r\n\r\n", "proxy: CONNECT refused with status 502"},
      {"HTTP/1.1 404\r\n\r\n", "proxy: CONNECT refused with status 404"},
      {"HTTP/1.1 201 Created\r\n\r\n", "Created"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "Continue"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "proxy: malformed HTTP status line: SSH-2.0-OpenSSH"},
      {"HTTP/1.1 20 OK\r\n\r\n", "proxy: malformed HTTP status line: HTTP/1.1 20 OK"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "proxy: malformed HTTP status line: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "proxy: malformed HTTP header line: no colon"},
      {"HTTP/1.1 200 OK\r\n fold\r\n\r\n", "proxy: malformed HTTP header line:  fold"},
      {"HTTP/1.1 200 OK\r\n" + std::string(ConnectReplyReader::kMaxHead, 'a'),
       "proxy: CONNECT answer head too large"},
  };
  for (const auto& c : cases) {
    const Reply reply = readReply({c.answer});
    ASSERT_FALSE(reply.Verdict) << c.answer;
    EXPECT_EQ(reply.Verdict.error().Text, c.error);
  }
}

}  // namespace
}  // namespace larkspur::net
