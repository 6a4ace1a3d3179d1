#include "net/http_connect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_stream.h"

namespace larkspur::net {
namespace {

using testsupport::ScriptedStream;

TEST(HttpConnect, RequestBytes) {
  EXPECT_EQ(buildConnectRequest("example.com:443", std::nullopt),
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
            "User-Agent: larkspur-client/0.1.9\r\n\r\n");
  EXPECT_EQ(buildConnectRequest("[::1]:80", ProxyCredentials{"Aladdin", "open sesame"}),
            "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
            "User-Agent: larkspur-client/0.1.9\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnect, TunnelKeepsBytesBehindTheAnswer) {
  const std::string answer =
      "HTTP/1.1 200 Connection established\r\nVia: x\r\n folded\r\n\r\nEARLY";
  // Every split of the answer, so the head's end can fall anywhere inside a read.
  for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
    auto owned = std::make_unique<ScriptedStream>(
        std::vector<std::string>{answer.substr(0, cut), answer.substr(cut), "LATE"});
    const auto record = owned->record();
    auto tunnel = httpConnect(std::move(owned), "h:1", std::nullopt);
    ASSERT_TRUE(tunnel) << tunnel.error().Text;
    std::string got;
    std::array<char, 3> buf{};
    while (true) {
      auto n = (*tunnel)->read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "EARLYLATE");
    EXPECT_EQ(record->Written, buildConnectRequest("h:1", std::nullopt));
    EXPECT_FALSE(record->closed());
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
      {"HTTP/1.1 200 OK\r\n", "proxy: unexpected EOF reading CONNECT answer"},
      {"", "proxy: unexpected EOF reading CONNECT answer"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "proxy: malformed HTTP status line: SSH-2.0-OpenSSH"},
      {"HTTP/1.1 20 OK\r\n\r\n", "proxy: malformed HTTP status line: HTTP/1.1 20 OK"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "proxy: malformed HTTP status line: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "proxy: malformed HTTP header line: no colon"},
      {"HTTP/1.1 200 OK\r\n fold\r\n\r\n", "proxy: malformed HTTP header line:  fold"},
      {"HTTP/1.1 200 OK\r\n" + std::string(ConnectReplyReader::kMaxHead, 'a'),
       "proxy: CONNECT answer head too large"},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<ScriptedStream>(std::vector<std::string>{c.answer});
    const auto record = owned->record();
    auto tunnel = httpConnect(std::move(owned), "h:1", std::nullopt);
    ASSERT_FALSE(tunnel) << c.answer;
    EXPECT_EQ(tunnel.error().Text, c.error);
    EXPECT_TRUE(record->closed()) << c.answer;
  }
}

TEST(HttpConnect, StreamFailuresPassThrough) {
  for (const bool fail_write : {true, false}) {
    auto owned = std::make_unique<ScriptedStream>(std::vector<std::string>{"HTTP/1.1 200 OK\r\n"});
    const auto record = owned->record();
    if (fail_write) {
      owned->failWrite(1, Error{"write tcp a->b: broken pipe"});
    } else {
      owned->failRead(2, Error{"read tcp a->b: i/o timeout"});
    }
    auto tunnel = httpConnect(std::move(owned), "h:1", std::nullopt);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(tunnel.error().Text,
              fail_write ? "write tcp a->b: broken pipe" : "read tcp a->b: i/o timeout");
    EXPECT_TRUE(record->closed());
  }
}

}  // namespace
}  // namespace larkspur::net
