/*
 * Exercises name lookup, connecting and the connected stream on loopback sockets and against a
 * fake name server. Most checks compare whole error texts, because those texts are the contract
 * that the header spells out. Wherever a wait is under test, the clock is read before the call and
 * the elapsed time is bounded afterwards, so a deadline that is ignored fails the test.
 */
#include "net/tcp.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_dns.h"
#include "support/loopback.h"

namespace larkspur::net {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeDns;
using testsupport::LoopbackListener;

// A loopback socket owned by the test.
struct Fd {
  // -1 means there is nothing to close. A moved-from object holds it, and so does one whose socket
  // the test closed by hand.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The result is a fixed point in time, so every step of the call that receives it draws on the
// same budget.
Deadline in(milliseconds ms) { return Clock::now() + ms; }

// A failed getsockopt is reported but does not stop the test; value then stays -1, which matches
// none of the settings expected below.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// The literal and the name must both end in a tuned socket. The numbers are those of KeepAlive: 30
// + 6 * 10 = 90 seconds of silence. TCP_USER_TIMEOUT counts in milliseconds, hence 90000 beside
// the plain seconds.
TEST(TcpDial, ConnectsWithKeepAliveTuned) {
  const LoopbackListener l(8);
  const std::string port = std::to_string(l.port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto s = dialTcp(host, port, in(milliseconds(2000)));
    ASSERT_TRUE(s) << s.error().Text;
    const int fd = (*s)->fd();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
    // Taking the connection off the queue in each round pairs every dial with its own accept.
    Fd accepted(::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.fd, 0);
  }
}

TEST(TcpDial, Failures) {
  // A port that was free a moment ago: nothing listens there.
  const std::string closed_port = std::to_string(testsupport::closedLoopbackPort());
  // Ports must lie in 1..65535, so 0 and 65536 are the nearest values outside. An IPv6 address is
  // bracketed in the text, and an empty port leaves nothing between the two colons, which gives
  // "[::1]::".
  const struct {
    const char* host;
    std::string port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", closed_port,
       "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused"},
      {"::1", closed_port, "dial tcp [::1]:" + closed_port + ": connect: connection refused"},
      {"127.0.0.1", "0", "dial tcp 127.0.0.1:0: invalid port"},
      {"127.0.0.1", "65536", "dial tcp 127.0.0.1:65536: invalid port"},
      {"::1", "", "dial tcp [::1]:: invalid port"},
  };
  for (const auto& c : cases) {
    auto s = dialTcp(c.host, c.port, in(milliseconds(2000)));
    ASSERT_FALSE(s) << c.error;
    // ::1 may be missing on a host without IPv6; then the text differs but it still fails.
    if (std::string(c.host) == "::1" && s.error().Text.find("refused") == std::string::npos &&
        !c.port.empty()) {
      // The empty port never gets here: its error does not depend on IPv6, so that text is
      // compared on every host.
      continue;
    }
    EXPECT_EQ(s.error().Text, c.error);
  }
}

// A listener whose accept queue is full drops further connection attempts, so connect waits:
// the deadline must end it.
TEST(TcpDial, ConnectHonoursDeadline) {
  const LoopbackListener l(0);
  const std::uint16_t port = l.port();
  std::vector<std::unique_ptr<Fd>> fillers;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // These sockets are non-blocking, so each connect returns without waiting, and its result does
  // not matter. Nobody accepts them, and the vector keeps them open until the test ends, so they
  // still fill the queue during the dial.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
    (void)::connect(fillers.back()->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  const auto start = Clock::now();
  auto s = dialTcp("127.0.0.1", std::to_string(port), in(milliseconds(300)));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text, "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_TRUE(isTimeout(s.error()));
  // The lower bound shows that the dial really waited instead of failing at once, with 10 ms of
  // slack under the 300. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, milliseconds(290));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(TcpLookup, NoSuchHostAndDeadline) {
  {
    FakeDns dns(FakeDns::Names{});
    auto r = lookupHost("nosuch.invalid", 80, in(milliseconds(3000)), dns.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "lookup nosuch.invalid: no such host");
  }
  {
    FakeDns dns(FakeDns::Names{}, true);
    const auto start = Clock::now();
    auto r = lookupHost("silent.invalid", 80, in(milliseconds(300)), dns.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "lookup silent.invalid: i/o timeout");
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
  }
  // Literals need no resolver at all.
  auto v6 = lookupHost("::1", 443, kNoDeadline, "127.0.0.1:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(formatAddress(v6->front()), "[::1]:443");
}

// One connection goes through all its stages, so the order matters: the pong has to be consumed
// before the read that should time out, and nothing can follow the reset except failing calls.
TEST(TcpStream, ReadWriteDeadlineAndPeerGone) {
  const LoopbackListener l(8);
  auto s = dialTcp("127.0.0.1", std::to_string(l.port()), in(milliseconds(2000)));
  ASSERT_TRUE(s) << s.error().Text;
  Fd peer(::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.fd, 0);
  TcpStream& stream = **s;

  ASSERT_TRUE(stream.writeAll("ping"));
  std::array<char, 16> buf{};
  ASSERT_EQ(::recv(peer.fd, buf.data(), buf.size(), 0), 4);
  ASSERT_EQ(::send(peer.fd, "pong", 4, 0), 4);
  // A read returns what has arrived instead of filling the buffer: 4 bytes here, although 16 would
  // fit.
  auto n = stream.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "pong");

  // Nothing to read: the deadline ends the wait with the time-out text.
  stream.setDeadline(in(milliseconds(100)));
  auto timed_out = stream.read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Text.starts_with("read tcp 127.0.0.1:"));
  EXPECT_TRUE(isTimeout(timed_out.error())) << timed_out.error().Text;
  // A deadline stays in force until it is replaced. With the passed one left in place, the writes
  // below could fail as timed out and would show nothing about the reset.
  stream.setDeadline(kNoDeadline);

  // The peer resets the connection: writes fail with an error, never a signal.
  linger hard{1, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(peer.fd);
  // Lingering for zero seconds made the close above send a reset instead of an orderly end. The
  // descriptor number may be reused from now on, so ~Fd must not close it again.
  peer.fd = -1;
  Result<void> w = ok();
  // The kernel may accept a write before the reset is noticed, so a single one proves little. The
  // loop stops at the first error, or after 50 blocks of 4096 bytes.
  for (int i = 0; i < 50 && w; ++i) w = stream.writeAll(std::string(4096, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Text.starts_with("write tcp 127.0.0.1:")) << w.error().Text;

  stream.close();
  // A second close must do no harm, and a read afterwards must report the closed connection.
  stream.close();
  auto after = stream.read(buf);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Text.ends_with(": use of closed network connection"));
}

}  // namespace
}  // namespace larkspur::net
