#include "net/conn.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socket_util.h"
#include "support/conn_exchange.h"
#include "support/loopback.h"
#include "support/thread_server.h"

namespace larkspur::net {
namespace {

using testsupport::ConnExchange;
using testsupport::LoopbackListener;
using testsupport::runLoop;
using testsupport::ThreadServer;

// A connected loopback TCP pair: ours (non-blocking, for a Conn) and the server's (blocking).
struct TcpPair {
  LoopbackListener listener;
  int ours = -1;
  int theirs = -1;
  TcpPair() {
    ours = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    (void)::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a);
    theirs = listener.accept();
    pollfd p{ours, POLLOUT, 0};
    ::poll(&p, 1, 2000);
  }
  ~TcpPair() {
    if (theirs >= 0) ::close(theirs);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;
  // The Conn takes `ours`.
  std::unique_ptr<Conn> conn(loop::EventLoop& loop) const {
    return *Conn::open(loop, ours, socketName(ours, false), socketName(ours, true));
  }
};

// A socket the loop cannot watch gives no connection: the loop's error, and the descriptor closed
// (the caller handed it over). A regular file stands in: epoll refuses it as it would refuse a
// socket at the limit on watched descriptors.
TEST(Conn, OpenFailsWhenTheLoopCannotWatchTheDescriptor) {
  loop::EventLoop loop;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::dup(::fileno(file));
  (void)std::fclose(file);
  ASSERT_GE(fd, 0);
  auto conn = Conn::open(loop, fd, "a", "b");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text, "epoll_ctl: operation not permitted");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Bytes pushed back come before the socket's, and one read goes on into the socket's bytes, so
// a short read still means the socket is drained.
TEST(Conn, PushedBytesComeFirstThenSocketThenEnd) {
  loop::EventLoop loop;
  TcpPair pair;
  auto conn = pair.conn(loop);
  conn->pushBack("ab");
  conn->pushBack("cd");  // appended while the first are unread
  ASSERT_EQ(::send(pair.theirs, "ef", 2, 0), 2);
  pollfd p{conn->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);

  std::array<char, 3> small{};
  IoResult r = conn->read(small);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(std::string(small.data(), r.Bytes), "abc");
  std::array<char, 64> buf{};
  r = conn->read(buf);
  EXPECT_EQ(std::string(buf.data(), r.Bytes), "def");
  r = conn->read(buf);
  EXPECT_TRUE(r.WouldBlock);

  ::shutdown(pair.theirs, SHUT_WR);
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  r = conn->read(buf);
  EXPECT_TRUE(r.Eof);
  EXPECT_EQ(r.Bytes, 0U);
}

// writev sends the parts in order as one stream; write accepts a single buffer.
TEST(Conn, WriteAndWritevKeepOrder) {
  loop::EventLoop loop;
  TcpPair pair;
  auto conn = pair.conn(loop);
  const std::vector<std::string_view> parts = {"GET / HTTP/1.1\r\n", "", "Host: a\r\n", "\r\n"};
  IoResult r = conn->writev(parts);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Bytes, 27U);
  r = conn->write("body");
  EXPECT_EQ(r.Bytes, 4U);
  std::string got(31, '\0');
  ASSERT_EQ(::recv(pair.theirs, got.data(), got.size(), MSG_WAITALL), 31);
  EXPECT_EQ(got, "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody");
}

// Failures carry both ends' addresses, and the first one sticks; a peer that is gone is an error
// (MSG_NOSIGNAL), never a signal that ends the process.
TEST(Conn, ErrorsNameBothEndsAndStick) {
  loop::EventLoop loop;
  TcpPair pair;
  auto conn = pair.conn(loop);
  const std::string ends = conn->local() + "->" + conn->remote();
  EXPECT_EQ(conn->remote(), "127.0.0.1:" + std::to_string(pair.listener.port()));
  // Close with a reset rather than an orderly end.
  linger hard{1, 0};
  ::setsockopt(pair.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(pair.theirs);
  pair.theirs = -1;
  pollfd p{conn->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);

  std::array<char, 16> buf{};
  IoResult r = conn->read(buf);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text, "read tcp " + ends + ": connection reset by peer");
  r = conn->write("late");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text, "read tcp " + ends + ": connection reset by peer");

  TcpPair second;
  auto other = second.conn(loop);
  ::close(second.theirs);
  second.theirs = -1;
  // The first write after the peer left draws the reset; the next one fails.
  const std::string block(std::size_t{64} * 1024, 'x');
  std::optional<Error> failed;
  for (int i = 0; i < 100 && !failed; ++i) {
    r = other->write(block);
    if (r.Err) failed = r.Err;
    if (!failed) ::usleep(1000);
  }
  ASSERT_TRUE(failed);
  const std::string other_ends = other->local() + "->" + other->remote();
  EXPECT_TRUE(failed->Text == "write tcp " + other_ends + ": broken pipe" ||
              failed->Text == "write tcp " + other_ends + ": connection reset by peer")
      << failed->Text;
}

// Data and the end of stream announced by one edge: the short read returns the data, and the
// watcher still hears of the end without another edge.
TEST(Conn, EndArrivingWithDataIsReported) {
  loop::EventLoop loop;
  TcpPair pair;
  auto conn = pair.conn(loop);
  ConnExchange exchange(*conn, {}, 100, [&] { loop.stop(); });
  // From the loop thread between two waits, so both land before the next one.
  loop.schedule(loop::Clock::now() + std::chrono::milliseconds(50), [&] {
    ASSERT_EQ(::send(pair.theirs, "abc", 3, 0), 3);
    ::shutdown(pair.theirs, SHUT_WR);
    ::usleep(20'000);
  });
  ASSERT_TRUE(runLoop(loop, std::chrono::milliseconds(3000)));
  EXPECT_FALSE(exchange.error);
  EXPECT_EQ(exchange.received, "abc");
  EXPECT_TRUE(conn->peerClosed());  // EPOLLRDHUP came with the data
}

TEST(Conn, QuickAckIsSet) {
  loop::EventLoop loop;
  TcpPair pair;
  auto conn = pair.conn(loop);
  conn->quickAck();
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(conn->fd(), IPPROTO_TCP, TCP_QUICKACK, &value, &len), 0);
  EXPECT_EQ(value, 1);
}

// Far more than the socket buffers hold, both ways at once: writes meet WouldBlock and resume on
// EPOLLOUT, reads drain on each edge, and nothing is lost or reordered.
TEST(Conn, BulkEchoOnTheLoop) {
  ThreadServer server(1, testsupport::echo);
  loop::EventLoop loop;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  const int small = 8192;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto opened = Conn::open(loop, fd, "local", "remote");
  ASSERT_TRUE(opened) << opened.error().Text;
  Conn& conn = **opened;

  std::string payload;
  for (int i = 0; payload.size() < std::size_t{1} << 20; ++i) payload += std::to_string(i) + ",";
  std::vector<std::string> parts = {"head:", payload, ":tail"};
  const std::string expected = parts[0] + parts[1] + parts[2];
  ConnExchange exchange(conn, parts, expected.size(), [&] { loop.stop(); });
  ASSERT_TRUE(runLoop(loop, std::chrono::milliseconds(20000)));
  ASSERT_FALSE(exchange.error) << exchange.error->Text;
  EXPECT_TRUE(exchange.received == expected);
  EXPECT_EQ(exchange.received.size(), expected.size());
}

}  // namespace
}  // namespace larkspur::net
