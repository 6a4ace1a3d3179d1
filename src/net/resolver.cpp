#include "net/resolver.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <ares.h>
#include <sys/epoll.h>

#include "net/socket_util.h"

namespace larkspur::net {

// One of the resolver's sockets, registered with the loop (level-triggered: c-ares reads what
// it wants and expects to be told again).
struct Resolver::Socket final : loop::Watcher {
  Resolver* Owner = nullptr;
  int Fd = -1;
  void onReady(std::uint32_t events) override {
    const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    const bool writable = (events & EPOLLOUT) != 0;
    // process() may close this socket; the object itself goes only through deleteSoon().
    Owner->process(readable ? Fd : ARES_SOCKET_BAD, writable ? Fd : ARES_SOCKET_BAD);
  }
};

// What c-ares carries to the answer callback.
struct Resolver::Query {
  Resolver* Owner = nullptr;
  LookupId Id = 0;
};

Resolver::Resolver(loop::EventLoop& loop, std::string dns_servers)
    : loop_(loop), servers_(std::move(dns_servers)) {}

Resolver::~Resolver() {
  if (timer_ != 0) loop_.cancel(timer_);
  pending_.clear();
  // Runs the callbacks of unfinished queries, which find nothing pending and only free their
  // Query, and closes the sockets, which unregisters them. With channel_ cleared first, nothing
  // arms the timer again meanwhile.
  if (channel_ != nullptr) ares_destroy(std::exchange(channel_, nullptr));
}

Result<void> Resolver::ensureChannel() {
  if (channel_ != nullptr) return ok();
  static std::once_flag init_once;
  static int init_status = ARES_SUCCESS;
  std::call_once(init_once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return fail(resolverText(init_status));
  ares_options options{};
  options.sock_state_cb = socketStateCallback;
  options.sock_state_cb_data = this;
  ares_channel channel = nullptr;
  if (const int r = ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB);
      r != ARES_SUCCESS) {
    return fail(resolverText(r));
  }
  if (!servers_.empty()) {
    if (const int r = ares_set_servers_ports_csv(channel, servers_.c_str()); r != ARES_SUCCESS) {
      ares_destroy(channel);
      return fail(resolverText(r));
    }
  }
  channel_ = channel;
  return ok();
}

Resolver::LookupId Resolver::lookup(const std::string& host, std::uint16_t port, Done done) {
  const LookupId id = next_id_++;
  Pending& p = pending_[id];
  p.Fn = std::move(done);
  p.Host = host;
  p.Port = port;
  if (host.empty() || host.find('\0') != std::string::npos) {
    settle(id, fail("lookup " + host + ": no such host"));
    return id;
  }
  if (auto ready = ensureChannel(); !ready) {
    settle(id, fail("lookup " + host + ": " + ready.error().Text));
    return id;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The answer may come inside this call (a hosts-file name); settle() defers it either way.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, answerCallback, new Query{this, id});
  rearm();
  return id;
}

void Resolver::cancel(LookupId id) {
  // A delivery already deferred finds nothing. The query itself runs on inside c-ares; its
  // answer finds no one waiting and is dropped.
  pending_.erase(id);
}

void Resolver::answerCallback(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  std::unique_ptr<Query> query(static_cast<Query*>(arg));
  Resolver& self = *query->Owner;
  auto it = self.pending_.find(query->Id);
  if (it == self.pending_.end()) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;
  }
  const std::string where = "lookup " + it->second.Host + ": ";
  std::vector<SocketAddress> addresses = ipAddresses(result);
  for (SocketAddress& a : addresses) setPort(a, it->second.Port);
  if (result != nullptr) ares_freeaddrinfo(result);
  if (status == ARES_ECANCELLED && self.socket_failure_) {
    self.settle(query->Id, fail(where + self.socket_failure_->Text));
  } else if (status != ARES_SUCCESS) {
    self.settle(query->Id, fail(where + resolverText(status)));
  } else if (addresses.empty()) {
    self.settle(query->Id, fail(where + "no such host"));
  } else {
    self.settle(query->Id, std::move(addresses));
  }
}

void Resolver::settle(LookupId id, Result<std::vector<SocketAddress>> outcome) {
  pending_.at(id).Outcome = std::move(outcome);
  loop_.defer(liveness_, [this, id] { deliver(id); });
}

void Resolver::deliver(LookupId id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Done fn = std::move(it->second.Fn);
  Result<std::vector<SocketAddress>> outcome = std::move(*it->second.Outcome);
  pending_.erase(it);
  fn(std::move(outcome));
}

void Resolver::process(int read_fd, int write_fd) {
  ares_process_fd(channel_, read_fd, write_fd);
  rearm();
}

// One loop timer for c-ares's next retry or time-out, moved whenever c-ares did something.
void Resolver::rearm() {
  if (timer_ != 0) {
    loop_.cancel(timer_);
    timer_ = 0;
  }
  if (channel_ == nullptr) return;
  timeval wait{};
  if (ares_timeout(channel_, nullptr, &wait) == nullptr) return;
  const auto delay = std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec);
  timer_ = loop_.schedule(loop::Clock::now() + delay, [this] {
    timer_ = 0;
    process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

void Resolver::socketStateCallback(void* data, int fd, int readable, int writable) {
  static_cast<Resolver*>(data)->onSocketState(fd, readable != 0, writable != 0);
}

void Resolver::onSocketState(int fd, bool readable, bool writable) {
  auto it = sockets_.find(fd);
  if (!readable && !writable) {
    // c-ares closes the socket right after this.
    if (it != sockets_.end()) {
      loop_.remove(fd);
      loop_.deleteSoon(std::move(it->second));  // its onReady() may be on the stack
      sockets_.erase(it);
    }
    return;
  }
  const std::uint32_t events = (readable ? EPOLLIN : 0U) | (writable ? EPOLLOUT : 0U);
  if (it == sockets_.end()) {
    auto socket = std::make_unique<Socket>();
    socket->Owner = this;
    socket->Fd = fd;
    if (auto added = loop_.add(fd, events, socket.get()); !added)
      return socketFailed(added.error());
    sockets_.emplace(fd, std::move(socket));
  } else if (auto changed = loop_.modify(fd, events, it->second.get()); !changed) {
    socketFailed(changed.error());
  }
}

// c-ares cannot be told that one of its sockets failed, and a query on a socket the loop does not
// watch would only wait for its time-outs. So every lookup in flight fails now, with the loop's
// error: ares_cancel() ends the queries (answerCallback gives them that error), and with no query
// left c-ares closes its sockets, so later lookups start on fresh ones. Deferred, because c-ares
// is inside its own call here.
void Resolver::socketFailed(Error error) {
  if (socket_failure_) return;  // the cancel is on its way
  socket_failure_ = std::move(error);
  loop_.defer(liveness_, [this] {
    ares_cancel(channel_);
    socket_failure_.reset();
    rearm();
  });
}

}  // namespace larkspur::net
