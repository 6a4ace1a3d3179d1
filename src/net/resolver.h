// Name lookup on the event loop with c-ares: its sockets are registered with the loop and its
// retry timers are loop timers, so thousands of lookups cost no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/socket_util.h"

// c-ares types, kept out of this header.
struct ares_channeldata;
struct ares_addrinfo;

namespace larkspur::net {

class Resolver {
 public:
  using Done = std::function<void(Result<std::vector<SocketAddress>>)>;
  using LookupId = std::uint64_t;

  // `dns_servers` ("127.0.0.1:5353,...") replaces the system's name servers (a test seam).
  Resolver(loop::EventLoop& loop, std::string dns_servers);
  ~Resolver();  // pending lookups end without their callback
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Loop thread only. Resolves a name (not an IP literal) to its addresses, in the resolver's
  // order, with `port` filled in. `done` runs from the loop's deferred work, never inside this
  // call, unless cancel() comes first. Errors: "lookup <host>: no such host", "lookup <host>:
  // <resolver text>", "lookup <host>: epoll_ctl: <cause>" when the loop cannot watch a socket of
  // the resolver. There is no time limit here: the caller cancels.
  LookupId lookup(const std::string& host, std::uint16_t port, Done done);
  void cancel(LookupId id);

 private:
  struct Socket;
  struct Query;
  struct Pending {
    Done Fn;
    std::string Host;
    std::uint16_t Port = 0;
    std::optional<Result<std::vector<SocketAddress>>> Outcome;
  };

  Result<void> ensureChannel();
  void settle(LookupId id, Result<std::vector<SocketAddress>> outcome);
  void deliver(LookupId id);
  void process(int read_fd, int write_fd);
  void rearm();
  void onSocketState(int fd, bool readable, bool writable);
  void socketFailed(Error error);
  static void socketStateCallback(void* data, int fd, int readable, int writable);
  static void answerCallback(void* arg, int status, int timeouts, ::ares_addrinfo* result);

  loop::EventLoop& loop_;
  std::string servers_;
  ::ares_channeldata* channel_ = nullptr;
  std::unordered_map<int, std::unique_ptr<Socket>> sockets_;
  std::unordered_map<LookupId, Pending> pending_;
  LookupId next_id_ = 1;
  loop::TimerId timer_ = 0;
  // The loop could not watch a socket: the lookups in flight are failing with this.
  std::optional<Error> socket_failure_;
  loop::Liveness liveness_;
};

}  // namespace larkspur::net
