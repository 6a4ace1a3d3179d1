/*
 * Checks the SOCKS5 client, mostly through Tunnel over a ScriptedConn whose chunks play the
 * proxy's replies and whose record keeps what was written. runSocks5() sets up the connection and
 * negotiate() drives it to a result; tests that inject failures or look at leftover bytes build
 * the connection themselves. Two tests go straight to the core, for the greeting and for the
 * encoding of destinations. Literals with zero bytes carry the s suffix, since a plain literal
 * would end at the first zero when made into a string.
 */
#include "net/socks5.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tunnel.h"
#include "support/scripted_conn.h"

namespace larkspur::net {
namespace {

using namespace std::string_literals;
using testsupport::ScriptedConn;

const std::string kAt = "proxy: SOCKS5 proxy at px:1080";
const std::string kOkReply = "\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;

// The written bytes are filled in on failure too, so a test can see how far the negotiation got.
struct Exchange {
  Result<void> result;
  std::string written;
};

// Negotiates over a scripted connection with the dialer's own driver: it writes what the core
// returns and reads exactly the bytes the core wants, so no tunnel byte is taken. The double
// never makes it wait, so one step ends the negotiation.
Result<void> negotiate(ScriptedConn& conn, const std::optional<Socks5Credentials>& credentials,
                       std::string_view host, std::uint16_t port) {
  auto tunnel = Tunnel::socks5("px:1080", credentials, host, port);
  if (!tunnel) return tunnel.error();
  auto open = tunnel->step(conn);
  if (!open) return open.error();
  EXPECT_TRUE(*open);
  return ok();
}

Exchange runSocks5(std::vector<std::string> chunks, std::string_view host = "example.com",
                   std::uint16_t port = 443,
                   const std::optional<Socks5Credentials>& credentials = std::nullopt) {
  ScriptedConn conn(nullptr, std::move(chunks));
  auto r = negotiate(conn, credentials, host, port);
  return {r, conn.record()->Written};
}

TEST(Socks5, NoAuthConnectByDomainName) {
  const Exchange run = runSocks5({"\x05\x00"s, kOkReply});
  ASSERT_TRUE(run.result) << run.result.error().Text;
  // The greeting, then the request: address type 3, length 0b for the 11 characters of the name,
  // and port 443 as 01 bb.
  EXPECT_EQ(run.written, "\x05\x01\x00"s + "\x05\x01\x00\x03\x0b"s + "example.com\x01\xbb"s);
}

TEST(Socks5, PasswordExchangeWhenOfferedAndChosen) {
  const Exchange run = runSocks5({"\x05\x02"s, "\x01\x00"s, kOkReply}, "example.com", 80,
                                 Socks5Credentials{"al", "pw"});
  ASSERT_TRUE(run.result) << run.result.error().Text;
  // Three writes run together: the greeting, the length-prefixed "al" and "pw", and the request
  // for port 80 (00 50). The literals are split because a hex escape takes every hex digit after
  // it, so the "a" of "al" and the "e" of "example" would be swallowed.
  EXPECT_EQ(run.written, "\x05\x02\x00\x02"s +
                             "\x01\x02"
                             "al\x02pw"s +
                             "\x05\x01\x00\x03\x0b"
                             "example.com\x00\x50"s);
}

// Calls start() alone, as the greeting shows what is offered. Lengths of 255 and 256 lie on either
// side of what one length byte can hold.
TEST(Socks5, OffersPasswordOnlyForUsableCredentials) {
  const std::string long_name(256, 'u');
  const struct {
    std::optional<Socks5Credentials> credentials;
    bool offered = false;
  } cases[] = {
      {std::nullopt, false},
      {Socks5Credentials{"", "pw"}, false},
      {Socks5Credentials{"u", std::nullopt}, true},  // an absent password counts as empty
      {Socks5Credentials{std::string(255, 'u'), std::string(255, 'p')}, true},
      {Socks5Credentials{long_name, "pw"}, false},
      {Socks5Credentials{"u", std::string(256, 'p')}, false},
  };
  for (const auto& c : cases) {
    Socks5Client client("px:1080", c.credentials);
    auto greeting = client.start("h", 1);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, c.offered ? "\x05\x02\x00\x02"s : "\x05\x01\x00"s);
  }
}

TEST(Socks5, DestinationAddressTypes) {
  const struct {
    const char* host;
    std::string encoded;
  } cases[] = {
      {"10.1.2.3", "\x01\x0a\x01\x02\x03\x00\x50"s},
      {"::ffff:10.1.2.3", "\x01\x0a\x01\x02\x03\x00\x50"s},
      {"::1", "\x04"s + std::string(15, '\0') + "\x01\x00\x50"s},
      {"010.1.2.3",
       "\x03\x09"
       "010.1.2.3\x00\x50"s},  // not an IPv4 literal
      {"fe80::1%eth0",
       "\x03\x0c"
       "fe80::1%eth0\x00\x50"s},
  };
  for (const auto& c : cases) {
    auto r = encodeSocks5Destination(c.host, 80);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(*r, c.encoded) << c.host;
  }
  // The longest name that still fits; RefusalTexts covers 256 bytes.
  const std::string max_name(255, 'a');
  EXPECT_TRUE(encodeSocks5Destination(max_name, 80));
}

// Connect replies stop after their fourth byte, since the code and address type already settle the
// error. Code 08 is the last with a text of its own; 09 and ff are the two ends of the range
// beyond it.
TEST(Socks5, RefusalTexts) {
  const std::string long_host(256, 'a');
  const struct {
    std::vector<std::string> chunks;
    std::string host;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {{"\x04\x00"s}, "h", 1, kAt + " has unexpected version 4"},
      {{"\x05\xff"s}, "h", 1, kAt + " requires authentication"},
      {{"\x05\x02"s, "\x01\x01"s}, "h", 1, kAt + " rejected username/password"},
      {{"\x05\x00"s, "\x05\x01\x00\x01"s}, "h", 1, kAt + " failed to connect: general failure"},
      {{"\x05\x00"s, "\x05\x02\x00\x01"s},
       "h",
       1,
       kAt + " failed to connect: connection forbidden"},
      {{"\x05\x00"s, "\x05\x03\x00\x01"s}, "h", 1, kAt + " failed to connect: network unreachable"},
      {{"\x05\x00"s, "\x05\x04\x00\x01"s}, "h", 1, kAt + " failed to connect: host unreachable"},
      {{"\x05\x00"s, "\x05\x05\x00\x01"s}, "h", 1, kAt + " failed to connect: connection refused"},
      {{"\x05\x00"s, "\x05\x06\x00\x01"s}, "h", 1, kAt + " failed to connect: TTL expired"},
      {{"\x05\x00"s, "\x05\x07\x00\x01"s},
       "h",
       1,
       kAt + " failed to connect: command not supported"},
      {{"\x05\x00"s, "\x05\x08\x00\x01"s},
       "h",
       1,
       kAt + " failed to connect: address type not supported"},
      {{"\x05\x00"s, "\x05\x09\x00\x01"s}, "h", 1, kAt + " failed to connect: unknown error"},
      {{"\x05\x00"s, "\x05\xff\x00\x01"s}, "h", 1, kAt + " failed to connect: unknown error"},
      {{"\x05\x00"s, "\x05\x00\x00\x02"s},
       "h",
       1,
       "proxy: got unknown address type 2 from SOCKS5 proxy at px:1080"},
      {{"\x05\x00"s}, long_host, 1, "proxy: destination host name too long: " + long_host},
      {{}, "h", 0, "proxy: port number out of range: 0"},
  };
  for (const auto& c : cases) {
    // Every case offers a password, but only the one answering 05 02 goes through the password
    // exchange.
    const Exchange run = runSocks5(c.chunks, c.host, c.port, Socks5Credentials{"u", "p"});
    ASSERT_FALSE(run.result) << c.error;
    EXPECT_EQ(run.result.error().Text, c.error);
  }
}

TEST(Socks5, PortOrHostErrorsComeBeforeOrAfterTheGreeting) {
  // A bad port is found before anything is sent; a long host only when the request is built.
  EXPECT_EQ(runSocks5({}, "h", 0).written, "");
  // The greeting is already out when encoding the 300-byte name fails, so its three bytes are all
  // that was written.
  EXPECT_EQ(runSocks5({"\x05\x00"s}, std::string(300, 'a'), 1).written, "\x05\x01\x00"s);
}

// Every valid reply, cut at every byte, gives the same result, and no byte past the reply is
// taken (the tunnel owns it).
TEST(Socks5, SplitRepliesAndNoOverread) {
  // Between them the replies cover an IPv4 address without a password, an IPv6 address after a
  // password exchange, a 3-byte name and an empty one.
  const std::vector<std::string> replies = {
      "\x05\x00"s + kOkReply,
      "\x05\x02\x01\x00"s + "\x05\x00\x00\x04"s + std::string(16, 'x') + "\x00\x01"s,
      "\x05\x00\x05\x00\x00\x03\x03"
      "abc\x00\x01"s,
      "\x05\x00\x05\x00\x00\x03\x00\x00\x01"s,  // empty bound name
  };
  for (const std::string& reply : replies) {
    const std::string input = reply + "TUNNEL";
    // Includes both ends, where one chunk is empty. The first reply has 12 bytes, 18 with TUNNEL,
    // so it is cut in 19 ways.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      ScriptedConn conn(nullptr, {input.substr(0, cut), input.substr(cut)});
      auto r = negotiate(conn, Socks5Credentials{"u", "p"}, "h", 1);
      ASSERT_TRUE(r) << r.error().Text;
      std::array<char, 16> rest{};
      std::string tail;
      // Drains what the negotiation left, until a read gives 0 bytes. Comparing the whole tail
      // catches a byte taken too many as well as a reply byte left unread.
      for (IoResult n = conn.read(rest); n.Bytes > 0; n = conn.read(rest)) {
        tail.append(rest.data(), n.Bytes);
      }
      EXPECT_EQ(tail, "TUNNEL");
    }
  }
}

// The proxy ending the stream, or a failing read or write, at each step gives that step's text.
TEST(Socks5, StepFailures) {
  // Fields of 2, 2, 4, 1, 2 and 2 bytes, 13 in all. A stream ending after 0, 2, 4, 8, 9 or 11
  // bytes stops at a field boundary; any other length below 13 ends inside a field.
  const std::string full =
      "\x05\x02\x01\x00\x05\x00\x00\x03\x02"
      "ab\x00\x01"s;
  const struct {
    std::size_t bytes;  // how much of `full` the proxy sends before it ends the stream
    std::string error;
  } eofs[] = {
      {0, "proxy: failed to read greeting from SOCKS5 proxy at px:1080: EOF"},
      {1, "proxy: failed to read greeting from SOCKS5 proxy at px:1080: unexpected EOF"},
      {2, "proxy: failed to read authentication reply from SOCKS5 proxy at px:1080: EOF"},
      {4, "proxy: failed to read connect reply from SOCKS5 proxy at px:1080: EOF"},
      {7, "proxy: failed to read connect reply from SOCKS5 proxy at px:1080: unexpected EOF"},
      {8, "proxy: failed to read domain length from SOCKS5 proxy at px:1080: EOF"},
      {9, "proxy: failed to read address from SOCKS5 proxy at px:1080: EOF"},
      {10, "proxy: failed to read address from SOCKS5 proxy at px:1080: unexpected EOF"},
      {11, "proxy: failed to read port from SOCKS5 proxy at px:1080: EOF"},
      {12, "proxy: failed to read port from SOCKS5 proxy at px:1080: unexpected EOF"},
  };
  for (const auto& c : eofs) {
    const Exchange run = runSocks5({full.substr(0, c.bytes)}, "h", 1, Socks5Credentials{"u", "p"});
    ASSERT_FALSE(run.result) << c.bytes;
    EXPECT_EQ(run.result.error().Text, c.error);
  }

  // In the order sent, so a failure of write n gives entry n - 1. `full` picks the password
  // method, which is what makes three writes.
  const std::string writes[] = {
      "proxy: failed to write greeting to SOCKS5 proxy at px:1080: boom",
      "proxy: failed to write authentication request to SOCKS5 proxy at px:1080: boom",
      "proxy: failed to write connect request to SOCKS5 proxy at px:1080: boom",
  };
  for (int n = 1; n <= 3; ++n) {
    ScriptedConn conn(nullptr, {full});
    conn.failWrite(n, Error{"boom"});
    auto r = negotiate(conn, Socks5Credentials{"u", "p"}, "h", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, writes[n - 1]);
  }

  // The cause is appended unchanged, its own colons included. Credentials play no part, since the
  // read fails before a method is known.
  ScriptedConn conn(nullptr, {full});
  conn.failRead(1, Error{"read tcp a->b: i/o timeout"});
  auto r = negotiate(conn, std::nullopt, "h", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text,
            "proxy: failed to read greeting from SOCKS5 proxy at px:1080: read tcp a->b: i/o "
            "timeout");
}

}  // namespace
}  // namespace larkspur::net
