/*
 * Checks the handshake on literal texts, with no connection. parseHead turns a text into a
 * ResponseHead, and the tests of the upgrade checks, of compression and of BodyReader build on it,
 * so a fault in the head parser shows up in those as well. Most of the cases sit in tables whose
 * rows pair an input with the expected outcome. The parser and body tests also vary the size of
 * the pieces fed, since the result must not depend on how the bytes arrive.
 */
#include "ws/handshake.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspur::ws {
namespace {

using namespace std::string_literals;

// The example key and accept value of RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Feeds at most `piece` bytes at a time; the default takes the whole text at once, because substr
// clamps the length. Bytes behind the head are left alone, and a text that runs out before the
// head ends gives "incomplete".
Result<ResponseHead> parseHead(std::string_view text, std::size_t piece = SIZE_MAX) {
  ResponseHeadParser parser;
  while (!text.empty() && !parser.done()) {
    auto used = parser.feed(text.substr(0, piece));
    if (!used) return used.error();
    // Only the used bytes go, so the next round offers the rest again. The loop relies on each
    // successful feed using at least one byte.
    text.remove_prefix(*used);
  }
  if (!parser.done()) return fail("incomplete");
  return parser.head();
}

TEST(Key, IsBase64OfSixteenBytesAndAcceptFollowsFromIt) {
  std::array<std::byte, 16> raw{};
  const std::string sample = "the sample nonce";
  // The sample has exactly 16 characters, one for each byte of the array.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::byte>(sample[i]);
  EXPECT_EQ(makeKey(raw), kKey);
  EXPECT_EQ(acceptKey(kKey), kAccept);
}

TEST(UpgradeRequest, HasTheFixedLinesInOrder) {
  // The expected text spells out the values of kUserAgent and kVersion, so a new version number
  // means changing it here too.
  EXPECT_EQ(buildUpgradeRequest("/subscribe/abc?x=1", "relay.example:8443", kKey),
            "GET /subscribe/abc?x=1 HTTP/1.1\r\n"
            "Host: relay.example:8443\r\n"
            "User-Agent: larkspur-client/0.1.9\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "X-Larkspur-Client: 0.1.9\r\n"
            "\r\n");
}

TEST(ResponseHeadParser, ReadsStatusAndFieldsInAnySplit) {
  const std::string text =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "connection:Upgrade\n"
      "X-Folded: one\r\n"
      " \t two\r\n"
      "Empty:\r\n"
      "\r\n";
  // Pieces run from a single byte to the whole head, so that breaks also fall inside a CR LF pair,
  // a field name and the folded line.
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    // Two bytes follow the head to show that the parser leaves them. The `s` suffix keeps the zero
    // byte, which would end a plain C string.
    auto head = parseHead(text + "\x81\x00"s, piece);
    ASSERT_TRUE(head) << head.error().Text;
    EXPECT_EQ(head->Status, 101);
    // Four fields from five lines: the folded line joins X-Folded, its leading blanks shrunk to
    // one space.
    ASSERT_EQ(head->Fields.size(), 4U);
    EXPECT_EQ(head->values("CONNECTION"), std::vector<std::string_view>{"Upgrade"});
    EXPECT_EQ(head->values("x-folded"), std::vector<std::string_view>{"one two"});
    EXPECT_EQ(head->values("Empty"), std::vector<std::string_view>{""});
  }
  // The parser stops right behind the empty line.
  ResponseHeadParser parser;
  // The status line takes 15 characters and two CR LF pairs take 4, which makes 19; "body" stays
  // unread.
  auto used = parser.feed("HTTP/1.1 200 OK\r\n\r\nbody");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 19U);
  EXPECT_TRUE(parser.done());
}

TEST(ResponseHeadParser, RefusesUnreadableHeads) {
  struct Case {
    std::string text;
    std::string error;
  };
  // No row goes on after its bad line, so the error has to come from that line itself; otherwise
  // parseHead would report "incomplete". In the last row the value alone fills kMaxResponseHead,
  // and the status line and field name push the head over it.
  const Case cases[] = {
      {"\r\n", "malformed HTTP response \"\""},
      {"HTTP/1.1\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"SSH-2.0 x\r\n", "malformed HTTP version \"SSH-2.0\""},
      {"HTTP/1 101 x\r\n", "malformed HTTP version \"HTTP/1\""},
      {"HTTP/1.1 1O1 x\r\n", "malformed HTTP status code \"1O1\""},
      {"HTTP/1.1 1010\r\n", "malformed HTTP status code \"1010\""},
      {"HTTP/1.1 101\r\nNo colon here\r\n", "malformed MIME header line: No colon here"},
      {"HTTP/1.1 101\r\nBad Name: x\r\n", "malformed MIME header line: Bad Name: x"},
      {"HTTP/1.1 101\r\n continued\r\n", "malformed MIME header line:  continued"},
      {"HTTP/1.1 101\r\nX: " + std::string(kMaxResponseHead, 'a'), "response head too large"},
  };
  for (const auto& c : cases) {
    auto head = parseHead(c.text);
    ASSERT_FALSE(head) << c.text;
    EXPECT_EQ(head.error().Text, c.error);
  }
  // The reason phrase may be missing, and HTTP/1.0 is read as well.
  auto no_reason = parseHead("HTTP/1.0 404\r\n\r\n");
  ASSERT_TRUE(no_reason);
  EXPECT_EQ(no_reason->Status, 404);
}

TEST(UpgradeChecks, AcceptOnlyAProperSwitch) {
  // The heads here lack the closing empty line, which the loop below adds.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(kAccept) + "\r\n";
  struct Case {
    std::string head;
    bool accepted;
  };
  // Each refused row departs from a proper answer in one point. "websockets" and
  // "Upgrade-Insecure" begin with the wanted token, so a mere substring search would let them
  // pass. The accepted rows vary case and blanks, and put the token second in a list or in a
  // second Connection line.
  const Case cases[] = {
      {good, true},
      {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive ,\tUPGRADE\r\n"
       "sec-websocket-accept: " +
           std::string(kAccept) + "\r\n",
       true},
      {"HTTP/1.1 101 OK\r\nUpgrade: h2c, websocket\r\nConnection: x\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       true},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       false},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websockets\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade-Insecure\r\n"
       "Sec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", false},
      // The accept value is compared byte for byte, case included.
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       false},
      // Only the first accept field counts.
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: x\r\nSec-WebSocket-Accept: " +
           std::string(kAccept) + "\r\n",
       false},
  };
  for (const auto& c : cases) {
    auto head = parseHead(c.head + "\r\n");
    // The head must parse first, so that a refusal below can only come from the check. Its error
    // text is the same whichever condition failed.
    ASSERT_TRUE(head);
    auto checked = checkUpgradeResponse(*head, kKey);
    EXPECT_EQ(checked.hasValue(), c.accepted) << c.head;
    if (!checked) {
      EXPECT_EQ(checked.error().Text, "websocket: bad handshake");
    }
  }
}

TEST(UpgradeChecks, AcceptCompressionOnlyWithoutContextTakeover) {
  struct Case {
    std::string extensions;  // empty: no header at all
    std::string outcome;     // "on", "off" or the error
  };
  const std::string invalid = "websocket: invalid compression negotiation";
  // In the fourth row the comma split gives "foo", which is passed over, and then the deflate
  // element, whose name and flags match in any case and order. The last three rows lack one flag
  // or both, which is an error rather than "off".
  const Case cases[] = {
      {"", "off"},
      {"x-other; a=1", "off"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", "on"},
      {"foo, Permessage-Deflate;CLIENT_NO_CONTEXT_TAKEOVER ;server_no_context_takeover", "on"},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover; "
       "server_max_window_bits=10",
       "on"},
      {"permessage-deflate; server_no_context_takeover", invalid},
      {"permessage-deflate; client_no_context_takeover", invalid},
      {"permessage-deflate", invalid},
  };
  for (const auto& c : cases) {
    std::string text = "HTTP/1.1 101 OK\r\n";
    if (!c.extensions.empty()) text += "Sec-WebSocket-Extensions: " + c.extensions + "\r\n";
    auto head = parseHead(text + "\r\n");
    ASSERT_TRUE(head);
    auto compression = checkCompression(*head);
    // Folds the three possible results into one string: an error gives its text, a value gives
    // "on" or "off".
    const std::string outcome =
        compression ? (*compression ? "on" : "off") : compression.error().Text;
    EXPECT_EQ(outcome, c.outcome) << c.extensions;
  }
}

TEST(BodyReader, KeepsTheStartOfTheBodyAsTheHeadFramesIt) {
  struct Case {
    std::string head;
    std::string bytes;
    std::string body;
    bool done;  // whether the reader wants no more bytes afterwards
  };
  // Longer than the default limit of 1024, so the reader has to cut it.
  const std::string big(2000, 'b');
  // Without a length or chunks the body runs to the end of the stream, so done stays false until
  // the limit is hit. In the chunked rows "for\n" and "bidde" join and the extension ";x=y" is
  // dropped, while "zz" is no size and ends the body empty. The X stands where the CR LF after
  // "abc" belongs, so "def" is lost. 7d0 is hexadecimal for 2000.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n", "forbidden\nNEXT", "forbidden\n", true},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\n", "forbid", "forbid", false},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", "x", "", true},
      {"HTTP/1.1 500 Oops\r\n", "until the end", "until the end", false},
      {"HTTP/1.1 500 Oops\r\n", big, big.substr(0, 1024), true},
      {"HTTP/1.1 101 Switching Protocols\r\n", "\x81\x00"s, "", true},
      {"HTTP/1.1 204 No Content\r\n", "x", "", true},
      {"HTTP/1.1 304 Not Modified\r\n", "x", "", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
       "4\r\nfor\n\r\n5;x=y\r\nbidde\r\n0\r\n\r\n", "for\nbidde", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n", "abc", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "zz\r\nabc", "", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "3\r\nabcX\r\n3\r\ndef", "abc", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "7d0\r\n" + big, big.substr(0, 1024),
       true},
  };
  for (const auto& c : cases) {
    auto head = parseHead(c.head + "\r\n");
    ASSERT_TRUE(head);
    // Each size gets a fresh reader, and body and done must come out the same for all three.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      BodyReader reader(*head);
      std::string_view rest = c.bytes;
      // The done() test is needed to end the loop: a finished reader uses 0 bytes, and `rest`
      // would never shrink.
      while (!rest.empty() && !reader.done())
        rest.remove_prefix(reader.feed(rest.substr(0, piece)));
      EXPECT_EQ(reader.body(), c.body) << c.head << " piece " << piece;
      EXPECT_EQ(reader.done(), c.done) << c.head << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace larkspur::ws
