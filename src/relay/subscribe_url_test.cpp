#include "relay/subscribe_url.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur::relay {
namespace {

constexpr const char* kChannel = "123e4567-e89b-12d3-a456-426614174000";

TEST(SubscribeUrl, ReplacesThePathAndKeepsEverythingElse) {
  struct Case {
    std::string server, channel, want;
  };
  const Case cases[] = {
      {"ws://relay.test", kChannel, std::string("ws://relay.test/subscribe/") + kChannel},
      {"wss://u:p@relay.test:8443/ws/old?x=1#frag", kChannel,
       std::string("wss://u:p@relay.test:8443/subscribe/") + kChannel + "?x=1#frag"},
      {"WS://relay.test/", kChannel, std::string("ws://relay.test/subscribe/") + kChannel},
      {"ws://relay.test", "{123E4567-E89B-12D3-A456-426614174000}",
       "ws://relay.test/subscribe/%7B123E4567-E89B-12D3-A456-426614174000%7D"},
      {"ws://relay.test", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
       "ws://relay.test/subscribe/urn:uuid:123e4567-e89b-12d3-a456-426614174000"},
      // A bare host:port reads as a scheme and an opaque part; the path is not written.
      {"localhost:8080", kChannel, "localhost:8080"},
      {"http://relay.test", kChannel, std::string("http://relay.test/subscribe/") + kChannel},
  };
  for (const auto& c : cases) {
    auto got = subscribeUrl(c.server, c.channel);
    ASSERT_TRUE(got) << c.server << ": " << got.error().Text;
    EXPECT_EQ(*got, c.want) << c.server;
  }
}

TEST(SubscribeUrl, ReportsTheParserError) {
  auto got = subscribeUrl("127.0.0.1:8080", kChannel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text,
            "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon");
}

}  // namespace
}  // namespace larkspur::relay
