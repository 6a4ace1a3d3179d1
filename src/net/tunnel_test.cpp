/*
 * Runs both proxy exchanges against a scripted connection and checks the bytes written, the error
 * texts and the points where the tunnel waits. A drive helper repeats step() in place of a real
 * readiness loop, and failEachCall reruns a whole exchange with the failure moved one call further
 * each time, so every read and write of the scripted exchange gets its turn to fail.
 */
#include "net/tunnel.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_conn.h"

namespace larkspur::net {
namespace {

using namespace std::string_literals;
using testsupport::ScriptedConn;

const std::string kConnect = "CONNECT t.test:443 HTTP/1.1\r\nHost: t.test:443\r\n\r\n";
// The connection's own texts for ECONNRESET and EPIPE: CONNECT must pass them on unchanged, while
// SOCKS5 puts the name of the failed step in front.
const std::string kReset = "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer";
const std::string kPipe = "write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe";

// Steps the tunnel as the connection's readiness would, until it is open, fails, or waits while
// no byte moves.
Result<bool> drive(Tunnel& tunnel, ScriptedConn& conn) {
  // Counts both directions, since a step may return false after a short read although more input
  // is ready. With one-byte pieces each step takes one byte, and only a step that moves nothing
  // ends the loop.
  const auto moved = [&] { return conn.record()->Written.size() + conn.record()->ReadBytes; };
  for (int i = 0; i < 1000; ++i) {
    const std::size_t before = moved();
    auto open = tunnel.step(conn);
    if (!open || *open || moved() == before) return open;
  }
  return fail("still stepping");
}

TEST(Tunnel, ConnectAnswers) {
  const struct {
    std::string answer;
    std::string error;  // empty: the tunnel opens
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "Proxy Authentication Required"},
      {"HTTP/1.1 403\r\n\r\n", "proxy: CONNECT refused with status 403"},
      {"SSH-2.0-nope\r\n\r\n", "proxy: malformed HTTP status line: SSH-2.0-nope"},
      {"HTTP/1.1 200 OK\r\n", "proxy: unexpected EOF reading CONNECT answer"},
  };
  for (const auto& c : cases) {
    // The second round cuts the answer into single bytes, so the reader must keep its place in the
    // head from one step to the next.
    for (const std::size_t piece : {c.answer.size(), std::size_t{1}}) {
      ScriptedConn conn;
      conn.inputInPieces(c.answer, piece);
      Tunnel tunnel = Tunnel::connect(kConnect);
      auto open = drive(tunnel, conn);
      // The request is flushed before the first read, so it is complete even when the answer is
      // refused or malformed.
      EXPECT_EQ(conn.record()->Written, kConnect);
      if (c.error.empty()) {
        ASSERT_TRUE(open) << open.error().Text;
        EXPECT_TRUE(*open);
      } else {
        ASSERT_FALSE(open) << c.error;
        EXPECT_EQ(open.error().Text, c.error);
      }
    }
  }
}

// What the proxy sends behind its answer belongs to the tunnel, and a proxy yet to answer, or a
// connection that takes the request only in part, makes the tunnel wait.
TEST(Tunnel, ConnectKeepsWhatFollowsTheAnswerAndWaits) {
  ScriptedConn conn;
  conn.answerAfter(kConnect.size(), {"HTTP/1.1 200 OK\r\nVia: test\r\n\r\nhel", "lo"})
      .acceptOnly(10)
      .thenStayOpen();
  Tunnel tunnel = Tunnel::connect(kConnect);
  auto open = drive(tunnel, conn);
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  // The first step writes "CONNECT t." and blocks; the second moves nothing, so drive returns with
  // the tunnel still waiting.
  EXPECT_EQ(conn.record()->Written, kConnect.substr(0, 10));
  conn.acceptMore(SIZE_MAX);
  open = drive(tunnel, conn);
  ASSERT_TRUE(open) << open.error().Text;
  EXPECT_TRUE(*open);
  // Only "hel" shared a read with the end of the head. The step returns once the head is complete,
  // so "lo" stays in the connection for the tunnel's user.
  EXPECT_EQ(tunnel.takeBehind(), "hel");
  EXPECT_EQ(tunnel.timedOut().Text, "proxy: reading CONNECT answer: i/o timeout");
}

// For n = 1, 2, ... the n-th read, then the n-th write, fails: the tunnel fails with the text for
// that call, until a run opens the tunnel without reaching call n.
template <class Run>
void failEachCall(const Run& run) {
  for (const bool reads : {true, false}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 100) << "never ran out of calls";
      ScriptedConn conn;
      if (reads) {
        conn.failRead(n, ECONNRESET);
      } else {
        conn.failWrite(n, EPIPE);
      }
      // The callback returns true when call n was reached and failed, and false when the exchange
      // finished first, which ends this round.
      if (!run(conn, reads, n)) break;
    }
  }
}

TEST(Tunnel, ConnectFailsAtEachCallWithTheConnectionsText) {
  failEachCall([](ScriptedConn& conn, bool reads, int n) {
    conn.inputInPieces("HTTP/1.1 200 OK\r\n\r\n", 7);
    Tunnel tunnel = Tunnel::connect(kConnect);
    auto open = drive(tunnel, conn);
    const auto& r = *conn.record();
    // Fewer than n calls were made, so the planned failure never came up and the tunnel must have
    // opened.
    if ((reads ? r.Reads : r.WriteCalls) < n) {
      EXPECT_TRUE(open && *open);
      return false;
    }
    // EXPECT with a separate check, because ASSERT macros return without a value and this lambda
    // returns bool.
    EXPECT_FALSE(open) << n;
    if (!open) {
      EXPECT_EQ(open.error().Text, reads ? kReset : kPipe);
    }
    return true;
  });
}

// Each read takes one reply field, each write one request; a failure names the step.
TEST(Tunnel, Socks5FailsAtEachCallNamingTheStep) {
  // The s suffix keeps the zero bytes: built from a plain literal, the string would end after its
  // third byte.
  const std::string replies = "\x05\x02\x01\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"s;
  const std::vector<std::string> read_steps = {"greeting", "authentication reply", "connect reply",
                                               "address", "port"};
  const std::vector<std::string> write_steps = {"greeting", "authentication request",
                                                "connect request"};
  failEachCall([&](ScriptedConn& conn, bool reads, int n) {
    conn.input(replies);
    auto tunnel = Tunnel::socks5("px:1080", Socks5Credentials{"u", "p"}, "t.test", 443);
    EXPECT_TRUE(tunnel);
    if (!tunnel) return false;
    auto open = drive(*tunnel, conn);
    const auto& steps = reads ? read_steps : write_steps;
    // Past the last named step the exchange must succeed, at n = 6 for reads and n = 4 for writes,
    // which also pins the number of calls.
    if (static_cast<std::size_t>(n) > steps.size()) {
      EXPECT_TRUE(open && *open);
      return false;
    }
    EXPECT_FALSE(open) << n;
    if (!open) {
      const std::string& step = steps[static_cast<std::size_t>(n) - 1];
      EXPECT_EQ(open.error().Text,
                reads ? "proxy: failed to read " + step + " from SOCKS5 proxy at px:1080: " + kReset
                      : "proxy: failed to write " + step + " to SOCKS5 proxy at px:1080: " + kPipe);
    }
    return true;
  });
}

TEST(Tunnel, Socks5TimeOutNamesTheStepUnderWay) {
  ScriptedConn conn;
  // One accepted byte leaves the greeting partly written, so the time-out has to name the write.
  conn.thenStayOpen().acceptOnly(1);
  auto tunnel = Tunnel::socks5("px:1080", std::nullopt, "t.test", 443);
  ASSERT_TRUE(tunnel);
  auto open = drive(*tunnel, conn);
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  EXPECT_EQ(tunnel->timedOut().Text,
            "proxy: failed to write greeting to SOCKS5 proxy at px:1080: i/o timeout");
  // With the rest of the greeting sent and no reply coming, the same call now has to name the
  // read.
  conn.acceptMore(SIZE_MAX);
  open = drive(*tunnel, conn);
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  EXPECT_EQ(tunnel->timedOut().Text,
            "proxy: failed to read greeting from SOCKS5 proxy at px:1080: i/o timeout");
}

}  // namespace
}  // namespace larkspur::net
