#include "net/dialer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "base/errno_text.h"
#include "base/version.h"
#include "loop/liveness.h"
#include "net/http_connect.h"
#include "net/resolver.h"
#include "net/socket_util.h"
#include "net/socks5.h"
#include "net/tunnel.h"

namespace larkspur::net {

namespace {

using loop::Clock;
using loop::TimePoint;

// How often the oldest dial waiting for a descriptor tries again when no connection of ours
// closed in the meantime.
constexpr std::chrono::milliseconds kDescriptorRetry{250};

// The CONNECT request with the caller's User-Agent in place of the client's own.
std::string connectRequest(const std::string& target, const url::Url& proxy,
                           const std::string& user_agent, bool needs_password) {
  std::optional<ProxyCredentials> credentials;
  if (proxy.User && (proxy.User->Password || !needs_password)) {
    credentials = ProxyCredentials{proxy.User->Username, proxy.User->Password.value_or("")};
  }
  std::string request = buildConnectRequest(target, credentials);
  if (!user_agent.empty() && user_agent != kUserAgent) {
    const std::string line = "User-Agent: " + std::string(kUserAgent) + "\r\n";
    if (const std::size_t at = request.find(line); at != std::string::npos) {
      request.replace(at, line.size(), "User-Agent: " + user_agent + "\r\n");
    }
  }
  return request;
}

TimePoint earlier(TimePoint a, const std::optional<TimePoint>& b) {
  return b ? std::min(a, *b) : a;
}

}  // namespace

// One dial: lookup, TCP connect (each address in turn), the tunnel, TLS. It owns the connection
// until the end and hears its readiness; every stage that waits has one loop timer running.
class DialJob final : public ConnWatcher {
 public:
  DialJob(Dialer& dialer, DialRequest request, const DialLimits& limits, DialCallback done)
      : dialer_(dialer),
        loop_(dialer.loop_),
        request_(std::move(request)),
        limits_(limits),
        done_(std::move(done)) {}

  ~DialJob() override {
    if (queued_) dialer_.stopWaiting(this);
    if (timer_ != 0) loop_.cancel(timer_);
    if (lookup_ != 0) dialer_.resolver_->cancel(lookup_);
    if (conn_) conn_->setWatcher(nullptr);
  }
  DialJob(const DialJob&) = delete;
  DialJob& operator=(const DialJob&) = delete;

  // Starts from the loop's deferred work, so the caller never hears of the dial inside dial().
  void startSoon() {
    loop_.defer(liveness_, [this] { start(); });
  }

  void onConnReady(std::uint32_t /*events*/) override { run(); }

  // A descriptor may be free again: the waiting dial tries the same address once more.
  void resume() {
    queued_ = false;
    stage_ = Stage::Connect;
    if (tryNextAddress() == Next::Finish) return finish();
    run();
  }

 private:
  friend class Dialer;
  // Descriptor: out of descriptors, waiting in the dialer's line. Tunnel: the CONNECT exchange
  // or the SOCKS5 negotiation.
  enum class Stage { Lookup, Connect, Descriptor, ProxyTls, Tunnel, TargetTls, Done };
  // What a stage reports: wait for the connection or a timer, go on with the next stage, or end.
  enum class Next { Wait, Again, Finish };

  void start();
  void run();
  Next step();
  Next stepConnect();
  Next stepHandshake();
  Next stepTunnel();
  Next tryNextAddress();
  Next afterTcp();
  Next afterTunnel();
  Next startHandshake(Stage stage, const std::string& host, std::span<const std::string> alpn);
  void onLookup(Result<std::vector<SocketAddress>> addresses);
  void onTimeout();
  void dropConn();
  void arm(TimePoint when);
  Next failWith(Error error);
  void remember(Error error);
  void finish();

  Dialer& dialer_;
  loop::EventLoop& loop_;
  DialRequest request_;
  DialLimits limits_;
  DialCallback done_;

  Stage stage_ = Stage::Lookup;
  loop::TimerId timer_ = 0;
  Resolver::LookupId lookup_ = 0;
  std::optional<Error> error_;

  // The TCP hop: the proxy, or the destination itself.
  url::HostPort hop_;
  std::uint16_t hop_port_ = 0;
  std::string tunnel_scheme_;
  TimePoint connect_deadline_{};
  std::vector<SocketAddress> addresses_;
  std::size_t next_address_ = 0;
  std::string attempt_;  // the address being connected, for error texts
  std::optional<Error> first_error_;

  bool queued_ = false;  // in the dialer's line for a descriptor

  std::unique_ptr<Conn> conn_;
  std::optional<Tunnel> tunnel_;
  loop::Liveness liveness_;
};

void DialJob::start() {
  const std::string port_text = std::to_string(request_.Port);
  if (request_.Port == 0) {
    error_ = Error{"dial tcp " + url::HostPort::join(request_.Host, port_text) + ": invalid port"};
    return finish();
  }
  hop_ = url::HostPort{request_.Host, port_text};
  hop_port_ = request_.Port;
  if (request_.Tunnel) {
    const url::Url& proxy = *request_.Tunnel;
    tunnel_scheme_ = proxy.Scheme;
    const auto kind = url::proxyKind(tunnel_scheme_);
    const bool socks = url::isSocks(kind);
    if (!kind) {
      error_ = Error{"proxy: unknown scheme: " + tunnel_scheme_};
      return finish();
    }
    hop_ = url::HostPort::split(proxy.Host);
    if (!hop_.Port && socks && request_.SocksPortRequired) {
      error_ = Error{"dial tcp " + proxy.Host + ": missing port in address"};
      return finish();
    }
    if (!hop_.Port) hop_.Port = std::to_string(url::defaultPort(tunnel_scheme_));
    const auto port = url::parsePort(*hop_.Port);
    if (!port) {
      error_ = Error{"dial tcp " + url::HostPort::join(hop_.Host, *hop_.Port) + ": invalid port"};
      return finish();
    }
    hop_port_ = *port;
  }

  connect_deadline_ = earlier(loop_.now() + limits_.Connect, limits_.Overall);
  if (SocketAddress literal; literalAddress(hop_.Host, hop_port_, literal)) {
    addresses_.push_back(literal);
    stage_ = Stage::Connect;
    if (tryNextAddress() == Next::Finish) return finish();
    return run();
  }
  stage_ = Stage::Lookup;
  arm(connect_deadline_);
  lookup_ = dialer_.resolver_->lookup(
      hop_.Host, hop_port_,
      [this](Result<std::vector<SocketAddress>> addresses) { onLookup(std::move(addresses)); });
}

void DialJob::onLookup(Result<std::vector<SocketAddress>> addresses) {
  lookup_ = 0;
  if (!addresses) {
    error_ = addresses.error();
    return finish();
  }
  addresses_ = std::move(*addresses);
  stage_ = Stage::Connect;
  if (tryNextAddress() == Next::Finish) return finish();
  run();
}

// The connection may be the caller (its readiness call runs the stages): it goes through
// deleteSoon(), deaf to this job from now on.
void DialJob::dropConn() {
  conn_->setWatcher(nullptr);
  loop_.deleteSoon(std::move(conn_));
}

void DialJob::arm(TimePoint when) {
  if (timer_ != 0) loop_.cancel(timer_);
  timer_ = loop_.schedule(when, [this] {
    timer_ = 0;
    onTimeout();
  });
}

void DialJob::onTimeout() {
  const std::string timeout(kTimeoutText);
  switch (stage_) {
    case Stage::Lookup:
      error_ = Error{"lookup " + hop_.Host + ": " + timeout};
      return finish();
    case Stage::Connect:
      // This address had its share of the time; the next one gets its own.
      remember(Error{"dial tcp " + attempt_ + ": " + timeout});
      dropConn();
      if (tryNextAddress() == Next::Finish) return finish();
      return run();
    case Stage::Descriptor:
      remember(Error{"dial tcp " + attempt_ + ": " + timeout});
      error_ = first_error_;
      return finish();
    case Stage::ProxyTls:
    case Stage::TargetTls:
      error_ = Error{"tls: handshake: " + timeout};
      return finish();
    case Stage::Tunnel:
      error_ = tunnel_->timedOut();
      return finish();
    case Stage::Done:
      return;
  }
}

void DialJob::run() {
  while (true) {
    switch (step()) {
      case Next::Wait:
        return;
      case Next::Finish:
        return finish();  // this object is gone afterwards
      case Next::Again:
        break;
    }
  }
}

DialJob::Next DialJob::step() {
  switch (stage_) {
    case Stage::Lookup:
    case Stage::Descriptor:
      return Next::Wait;
    case Stage::Connect:
      return stepConnect();
    case Stage::ProxyTls:
    case Stage::TargetTls:
      return stepHandshake();
    case Stage::Tunnel:
      return stepTunnel();
    case Stage::Done:
      return Next::Finish;
  }
  return Next::Wait;
}

DialJob::Next DialJob::failWith(Error error) {
  error_ = std::move(error);
  return Next::Finish;
}

// Keeps the first failure among the addresses tried: the dial reports it when none works.
void DialJob::remember(Error error) {
  if (!first_error_) first_error_ = std::move(error);
}

DialJob::Next DialJob::tryNextAddress() {
  const std::size_t count = addresses_.size();
  while (next_address_ < count) {
    const TimePoint now = Clock::now();
    const SocketAddress& address = addresses_[next_address_];
    attempt_ = formatAddress(address);
    const std::string where = "dial tcp " + attempt_ + ": ";
    if (now >= connect_deadline_) {
      remember(Error{where + std::string(kTimeoutText)});
      break;
    }
    ++next_address_;
    // Share the time left so one unreachable address cannot starve the others.
    TimePoint attempt = connect_deadline_;
    if (next_address_ < count) {
      const auto left = connect_deadline_ - now;
      const auto share =
          std::max<Clock::duration>(left / static_cast<Clock::rep>(count - next_address_ + 1),
                                    std::min<Clock::duration>(left, std::chrono::seconds(2)));
      attempt = now + share;
    }
    const int fd =
        ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Every replay held by a slow target holds a descriptor: wait for one to come free
        // rather than fail, for as long as the connect limit allows.
        --next_address_;
        stage_ = Stage::Descriptor;
        arm(connect_deadline_);
        dialer_.queueForDescriptor(this);
        return Next::Wait;
      }
      remember(Error{where + "socket: " + errnoText(err)});
      continue;
    }
    enableKeepAlive(fd);
    const int r =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length);
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
      remember(Error{where + "connect: " + errnoText(errno)});
      ::close(fd);
      continue;
    }
    auto conn = Conn::open(loop_, fd, socketName(fd, false), attempt_);
    if (!conn) {
      // The loop could not watch the socket (its limit, memory): this address fails like one
      // that refused, and the socket is closed already.
      remember(Error{where + conn.error().Text});
      continue;
    }
    conn_ = std::move(*conn);
    conn_->onClosed(dialer_.liveness_.bind([&dialer = dialer_] { dialer.descriptorFreed(); }));
    conn_->setWatcher(this);
    arm(attempt);
    stage_ = Stage::Connect;
    return Next::Again;
  }
  return failWith(first_error_.value_or(Error{"dial tcp " + attempt_ + ": no address"}));
}

DialJob::Next DialJob::stepConnect() {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(conn_->fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    remember(Error{"dial tcp " + attempt_ + ": connect: " + errnoText(err)});
    dropConn();
    return tryNextAddress();
  }
  // Still connecting when there is no peer yet (a readiness call before the connect ended).
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  if (::getpeername(conn_->fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return Next::Wait;
  }
  addresses_.clear();
  addresses_.shrink_to_fit();
  first_error_.reset();
  return afterTcp();
}

DialJob::Next DialJob::startHandshake(Stage stage, const std::string& host,
                                      std::span<const std::string> alpn) {
  stage_ = stage;
  conn_->startTls(host, alpn);
  arm(earlier(loop_.now() + limits_.TlsHandshake, limits_.Overall));
  return Next::Again;
}

DialJob::Next DialJob::afterTcp() {
  if (tunnel_scheme_.empty()) return afterTunnel();
  const TimePoint answer_deadline = earlier(loop_.now() + limits_.ConnectAnswer, limits_.Overall);
  if (url::isSocks(url::proxyKind(tunnel_scheme_))) {
    // Both send the destination's name for the proxy to resolve, as written.
    std::optional<Socks5Credentials> credentials;
    if (request_.Tunnel->User) {
      credentials =
          Socks5Credentials{request_.Tunnel->User->Username, request_.Tunnel->User->Password};
    }
    auto socks =
        Tunnel::socks5(request_.Tunnel->Host, std::move(credentials), request_.Host, request_.Port);
    if (!socks) return failWith(socks.error());
    tunnel_.emplace(std::move(*socks));
    stage_ = Stage::Tunnel;
    arm(answer_deadline);
    return Next::Again;
  }
  if (tunnel_scheme_ == "https" && stage_ != Stage::ProxyTls) {
    return startHandshake(Stage::ProxyTls, hop_.Host, {});
  }
  tunnel_.emplace(Tunnel::connect(
      connectRequest(url::HostPort::join(request_.Host, std::to_string(request_.Port)),
                     *request_.Tunnel, request_.UserAgent, request_.ProxyAuthNeedsPassword)));
  stage_ = Stage::Tunnel;
  arm(answer_deadline);
  return Next::Again;
}

DialJob::Next DialJob::afterTunnel() {
  if (request_.Tls) return startHandshake(Stage::TargetTls, request_.Host, request_.Alpn);
  stage_ = Stage::Done;
  return Next::Finish;
}

DialJob::Next DialJob::stepHandshake() {
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.Move): every stage after Connect has a connection
  auto done = conn_->handshake();
  if (!done) return failWith(done.error());
  if (!*done) return Next::Wait;
  if (stage_ == Stage::ProxyTls) return afterTcp();
  stage_ = Stage::Done;
  return Next::Finish;
}

DialJob::Next DialJob::stepTunnel() {
  auto open = tunnel_->step(*conn_);
  if (!open) return failWith(open.error());
  if (!*open) return Next::Wait;
  conn_->pushBack(tunnel_->takeBehind());
  tunnel_.reset();
  return afterTunnel();
}

void DialJob::finish() {
  if (queued_) dialer_.stopWaiting(this);
  stage_ = Stage::Done;
  if (timer_ != 0) {
    loop_.cancel(timer_);
    timer_ = 0;
  }
  if (lookup_ != 0) {
    dialer_.resolver_->cancel(lookup_);
    lookup_ = 0;
  }
  if (conn_) conn_->setWatcher(nullptr);
  // This job, and a connection that failed, may have a member function on the stack (the
  // connection's readiness call runs this): both go through deleteSoon().
  loop_.deleteSoon(dialer_.release(this));
  if (error_) {
    loop_.deleteSoon(std::move(conn_));
    done_(*std::move(error_));
  } else {
    done_(std::unique_ptr<Transport>(std::move(conn_)));
  }
}

Dialer::Dialer(loop::EventLoop& loop, std::string dns_servers)
    : loop_(loop), resolver_(std::make_unique<Resolver>(loop, std::move(dns_servers))) {}

Dialer::~Dialer() {
  if (retry_ != 0) loop_.cancel(retry_);
  jobs_.clear();
}

void Dialer::queueForDescriptor(DialJob* job) {
  job->queued_ = true;
  if (waking_) {
    // Woken and still none: first in line again, and no use waking the others now.
    waiting_.push_front(job);
    out_again_ = true;
  } else {
    waiting_.push_back(job);
  }
  if (retry_ == 0) {
    retry_ = loop_.schedule(loop_.now() + kDescriptorRetry, [this] {
      retry_ = 0;
      wakeWaiting();
    });
  }
}

void Dialer::stopWaiting(DialJob* job) {
  job->queued_ = false;
  if (const auto it = std::find(waiting_.begin(), waiting_.end(), job); it != waiting_.end()) {
    waiting_.erase(it);
  }
}

void Dialer::descriptorFreed() {
  if (waiting_.empty() || wake_pending_) return;
  // Not from inside the closing connection's destructor: once the turn's callbacks returned.
  wake_pending_ = true;
  loop_.defer(liveness_, [this] {
    wake_pending_ = false;
    wakeWaiting();
  });
}

void Dialer::wakeWaiting() {
  waking_ = true;
  out_again_ = false;
  while (!waiting_.empty() && !out_again_) {
    DialJob* job = waiting_.front();
    waiting_.pop_front();
    job->resume();  // connects, fails, or queues again at the front
  }
  waking_ = false;
  if (waiting_.empty() && retry_ != 0) {
    loop_.cancel(retry_);
    retry_ = 0;
  }
}

std::unique_ptr<DialJob> Dialer::release(DialJob* job) {
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return nullptr;
  std::unique_ptr<DialJob> owned = std::move(it->second);
  jobs_.erase(it);
  return owned;
}

void Dialer::dial(DialRequest request, const DialLimits& limits, DialCallback done) {
  auto job = std::make_unique<DialJob>(*this, std::move(request), limits, std::move(done));
  DialJob* raw = job.get();
  jobs_.emplace(raw, std::move(job));
  raw->startSoon();
}

}  // namespace larkspur::net
