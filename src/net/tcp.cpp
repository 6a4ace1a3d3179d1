/*
 * Opens TCP connections and moves bytes over them on non-blocking sockets, waiting in poll(2)
 * against an absolute deadline. dialTcp() parses the port, gets addresses from lookupHost() and
 * tries them in order with connectOne(); the first descriptor to connect is handed to a TcpStream,
 * which owns it from then on. lookupHost() answers IP literals itself and otherwise runs a c-ares
 * channel made for that one call, which pumpResolver() drives until the callback marks the lookup
 * done. A time-out is recognised by its text, so kTimeoutText has to stay at the end of such
 * messages.
 */
#include "net/tcp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "net/socket_util.h"
#include "url/url.h"

namespace larkspur::net {

namespace {

using std::chrono::milliseconds;

// Milliseconds poll(2) may wait before `deadline`, rounded up so it never wakes early; -1 for
// none, 0 when the deadline has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.4 ms left this gives 1. Rounding down would give 0, and callers would spin through poll
  // until the deadline.
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  constexpr decltype(ms) kDay = 86'400'000;  // poll takes an int; wake daily at most
  return static_cast<int>(std::min(ms, kDay));
}

bool passed(Deadline deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }

// Waits until fd is ready for `events` or the deadline passes (false). Other poll failures are
// left for the following system call to report.
bool waitFor(int fd, decltype(pollfd::events) events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int timeout = pollTimeout(deadline);
    const int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    // Returning true sends the caller back to its system call, which then meets the error and
    // reports it.
    if (r < 0 && errno != EINTR) return true;
    // Reached after a time-out and after a signal. As one poll lasts a day at most, a result of 0
    // does not prove that the deadline has passed, so the clock decides.
    if (passed(deadline)) return false;
  }
}

// Carries the outcome from onLookup() to lookupHost(). Status and Addresses mean something only
// once Done is set.
struct LookupState {
  bool Done = false;
  int Status = ARES_SUCCESS;
  std::vector<SocketAddress> Addresses;
};

// c-ares calls this with the pointer given to ares_getaddrinfo(). A non-null result belongs to the
// callback, so it is freed here once the addresses have been taken out.
void onLookup(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->Done = true;
  state->Status = status;
  if (result == nullptr) return;
  state->Addresses = ipAddresses(result);
  ares_freeaddrinfo(result);
}

// Owns one resolver handle, which stays null until initialisation has set it. Copying is ruled out
// because two owners would destroy the same handle.
struct Channel {
  ares_channel Handle = nullptr;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (Handle != nullptr) ares_destroy(Handle);
  }
};

// The resolver's sockets, with what it waits for on each.
std::vector<pollfd> resolverSockets(const Channel& channel) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
  // The mask has a read bit and a write bit for each slot of socks; a slot with neither is not in
  // use and is left out below.
  const int mask = ares_getsock(channel.Handle, socks.data(), ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    decltype(pollfd::events) events = 0;
    if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
    if (events != 0) fds.push_back(pollfd{socks.at(static_cast<std::size_t>(i)), events, 0});
  }
  return fds;
}

// How long poll may wait: until the resolver's next timer or the deadline, whichever is first.
int resolverWait(const Channel& channel, Deadline deadline) {
  timeval max_wait{};
  // Null means the resolver has no timer running, so the deadline alone limits the wait.
  const timeval* wait = ares_timeout(channel.Handle, nullptr, &max_wait);
  const int timeout = pollTimeout(deadline);
  if (wait == nullptr) return timeout;
  // Microseconds are rounded up, so 1 s and 500 us become 1001 ms and poll does not return before
  // the timer is due.
  const auto resolver_ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
  // A negative timeout means no deadline. std::min would pick it and have poll wait without limit,
  // past the resolver's timer.
  return timeout < 0 ? resolver_ms : std::min(timeout, resolver_ms);
}

// Runs the resolver's sockets and timers until the lookup finishes or the deadline passes.
Result<void> pumpResolver(const Channel& channel, const LookupState& state, Deadline deadline) {
  // The callback can run inside ares_getaddrinfo() already, in which case there is nothing left to
  // wait for.
  while (!state.Done) {
    if (passed(deadline)) return fail(std::string(kTimeoutText));
    // Collected anew on each turn, because the resolver may open and close sockets while it
    // processes.
    std::vector<pollfd> fds = resolverSockets(channel);
    const int r = ::poll(fds.data(), fds.size(), resolverWait(channel, deadline));
    if (r < 0 && errno != EINTR) return fail(errnoText(errno));
    // No socket is ready, but the resolver still has to run: otherwise an expired query would be
    // neither repeated nor given up.
    if (r <= 0) {
      ares_process_fd(channel.Handle, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
      continue;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups count as readable so that the resolver reads the socket and finds the
      // failure itself. Ignoring them would make poll return at once, over and over.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel.Handle, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
  }
  return ok();
}

// Takes digits only: from_chars accepts no sign for an unsigned type. Malformed text, 0 and values
// above 65535 share one error.
Result<std::uint16_t> parsePort(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return fail("invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

// Connects one address before `deadline`; the socket comes back non-blocking.
Result<int> connectOne(const SocketAddress& address, Deadline deadline) {
  const std::string where = "dial tcp " + formatAddress(address) + ": ";
  // Non-blocking from the start, so connect() returns without waiting and the deadline governs the
  // rest.
  const int fd = ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + "socket: " + errnoText(errno));
  enableKeepAlive(fd);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length);
  // After EINTR the attempt goes on in the background just as after EINPROGRESS, so both are
  // waited for below instead of calling connect() again.
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    // Saved first, since close() may change errno.
    const int err = errno;
    ::close(fd);
    return fail(where + "connect: " + errnoText(err));
  }
  if (r != 0) {
    if (!waitFor(fd, POLLOUT, deadline)) {
      ::close(fd);
      return fail(where + std::string(kTimeoutText));
    }
    // Being writable shows only that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the reason it failed.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return fail(where + "connect: " + errnoText(err));
    }
  }
  // The caller now owns the descriptor; the failure paths above have closed it themselves.
  return fd;
}

}  // namespace

// Compares the end of the text, so wrapping a time-out error must add words in front of it, not
// behind.
bool isTimeout(const Error& error) { return error.Text.ends_with(kTimeoutText); }

std::string formatAddress(const SocketAddress& address) {
  // Sized for the longest IPv6 text, which leaves room for any IPv4 address too.
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.Storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.Storage);
    inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    return url::HostPort::join(text.data(), std::to_string(ntohs(v4->sin_port)));
  }
  if (address.Storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.Storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    return url::HostPort::join(text.data(), std::to_string(ntohs(v6->sin6_port)));
  }
  return "?";
}

Result<std::vector<SocketAddress>> lookupHost(std::string_view host, std::uint16_t port,
                                              Deadline deadline, std::string_view dns_servers) {
  const std::string name(host);
  const std::string where = "lookup " + name + ": ";
  // A literal needs no resolver, so dns_servers and the deadline play no part in it.
  if (SocketAddress literal; literalAddress(name, port, literal)) {
    return std::vector<SocketAddress>{literal};
  }
  // The resolver takes a C string and would look up only the part before an embedded zero byte.
  if (name.empty() || name.find('\0') != std::string::npos) return fail(where + "no such host");

  // The c-ares library is initialised once per process, even with several threads here at the same
  // time. The status is kept so that later calls report the same failure.
  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return fail(where + resolverText(init_status));

  Channel channel;
  ares_options options{};
  // The option mask is 0, so nothing in options is applied and the channel uses the system's
  // resolver settings.
  if (const int r = ares_init_options(&channel.Handle, &options, 0); r != ARES_SUCCESS) {
    return fail(where + resolverText(r));
  }
  if (!dns_servers.empty()) {
    const std::string servers(dns_servers);
    if (const int r = ares_set_servers_ports_csv(channel.Handle, servers.c_str());
        r != ARES_SUCCESS) {
      return fail(where + resolverText(r));
    }
  }

  LookupState state;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.Handle, name.c_str(), nullptr, &hints, onLookup, &state);
  // A failure here means that waiting failed or time ran out; what became of the query itself is
  // in state.Status.
  if (auto r = pumpResolver(channel, state, deadline); !r) return fail(where + r.error().Text);
  if (state.Status != ARES_SUCCESS) return fail(where + resolverText(state.Status));
  if (state.Addresses.empty()) return fail(where + "no such host");
  // The lookup was given no service name, so the port has to be filled in afterwards.
  for (SocketAddress& a : state.Addresses) setPort(a, port);
  // The explicit move is needed because a member of a local variable is not moved on return by
  // itself.
  return std::move(state.Addresses);
}

Result<std::unique_ptr<TcpStream>> dialTcp(std::string_view host, std::string_view port,
                                           Deadline deadline) {
  auto number = parsePort(port);
  if (!number)
    return fail("dial tcp " + url::HostPort::join(host, port) + ": " + number.error().Text);
  auto addresses = lookupHost(host, *number, deadline);
  if (!addresses) return addresses.error();

  // If no address connects, the first failure is reported and the later ones are dropped.
  std::optional<Error> first_error;
  const std::size_t count = addresses->size();
  for (std::size_t i = 0; i < count; ++i) {
    // The lookup or earlier attempts may have used up the time. If nothing has been tried yet, the
    // error is made here, naming the address that was next.
    if (passed(deadline)) {
      if (!first_error)
        first_error =
            Error{"dial tcp " + formatAddress((*addresses)[i]) + ": " + std::string(kTimeoutText)};
      break;
    }
    // Share the time left so one unreachable address cannot starve the others.
    Deadline attempt = deadline;
    if (deadline != kNoDeadline && i + 1 < count) {
      const auto left = deadline - Clock::now();
      // An equal share of the time left, but at least 2 s or all that remains. With 9 s and three
      // addresses the first gets 3 s; with 3 s it gets 2 s instead of 1. The last address gets the
      // whole deadline.
      const auto share =
          std::max<Clock::duration>(left / static_cast<Clock::rep>(count - i),
                                    std::min<Clock::duration>(left, std::chrono::seconds(2)));
      attempt = Clock::now() + share;
    }
    auto fd = connectOne((*addresses)[i], attempt);
    if (fd) return std::make_unique<TcpStream>(*fd);
    if (!first_error) first_error = fd.error();
  }
  // Always set here: lookupHost() does not succeed with an empty list, and each pass of the loop
  // returns a stream, records an error or finds one recorded.
  return *first_error;
}

// Both names are fetched while the socket is open, so errors raised after close() can still show
// them.
TcpStream::TcpStream(int fd)
    : fd_(fd), local_(socketName(fd, false)), remote_(socketName(fd, true)) {}

TcpStream::~TcpStream() { closeFd(); }

Error TcpStream::failure(std::string_view op, std::string_view cause) const {
  return Error{std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + std::string(cause)};
}

Result<std::size_t> TcpStream::read(std::span<char> buf) {
  if (fd_ < 0) return failure("read", "use of closed network connection");
  // After a read that left the socket empty, wait first: at a relay's everyday pace the next
  // bytes are not there yet, and trying anyway costs a receive call that only says so.
  if (std::exchange(drained_, false) && !waitFor(fd_, POLLIN, deadline_)) {
    return failure("read", kTimeoutText);
  }
  while (true) {
    // Tested before each receive, so a passed deadline fails even when data is ready.
    if (passed(deadline_)) return failure("read", kTimeoutText);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      // A filled buffer may have left more behind, so only a short read marks the socket as empty.
      drained_ = static_cast<std::size_t>(n) < buf.size();
      // Acknowledge at once. A peer that leaves Nagle on sends its next small segment only when
      // this one is acknowledged, so delayed ACKs (up to 40 ms) would make it deliver in bunches.
      // The kernel leaves quick-ack mode by itself, hence after every read.
      const int one = 1;
      (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("read", errnoText(errno));
    if (!waitFor(fd_, POLLIN, deadline_)) return failure("read", kTimeoutText);
  }
}

// After a failure part of the bytes may already be on their way, and the caller is not told how
// many.
Result<void> TcpStream::writeAll(std::string_view bytes) {
  if (fd_ < 0) return failure("write", "use of closed network connection");
  while (!bytes.empty()) {
    if (passed(deadline_)) return failure("write", kTimeoutText);
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send() may take less than it was given. If 4 of 10 bytes are accepted, the loop goes on
      // with the other 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure("write", errnoText(errno));
    if (!waitFor(fd_, POLLOUT, deadline_)) return failure("write", kTimeoutText);
  }
  return ok();
}

void TcpStream::setDeadline(Deadline deadline) { deadline_ = deadline; }

void TcpStream::close() { closeFd(); }

// Shared by close() and the destructor. Setting fd_ to -1 makes a second call harmless, where
// closing the same number again could hit a descriptor opened since. It also makes later reads and
// writes fail with a closed-connection error.
void TcpStream::closeFd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace larkspur::net
