// A non-blocking connection on the event loop: a TCP socket, optionally with TLS over it (also
// inside a proxy tunnel). Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/uio.h>

#include "base/error.h"
#include "base/result.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"

namespace larkspur::net {

// Hears the readiness of a connection; whoever drives the connection now (the dialer, an
// HTTP/1.1 exchange, an HTTP/2 session, the idle pool).
class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  // The socket became readable, writable or hung up (epoll bits). Edge-triggered: the watcher
  // reads until read() says WouldBlock (or a short read), and writes again after WouldBlock only
  // when this says EPOLLOUT. Spurious calls are possible and harmless.
  virtual void onConnReady(std::uint32_t events) = 0;
};

// The outcome of one read or write call.
struct IoResult {
  std::size_t Bytes = 0;     // bytes moved (plaintext under TLS)
  bool WouldBlock = false;   // nothing more now; wait for onConnReady
  bool Eof = false;          // read: the peer ended the stream
  std::optional<Error> Err;  // failed; the connection is unusable
};

// What a protocol driver needs of a connection: readiness, reads and writes of plaintext, what
// is known of the peer's end, and the addresses for error texts. Conn is the real one; tests use
// an in-memory double.
class Transport {
 public:
  virtual ~Transport() = default;
  // The new watcher hears one (possibly spurious) onConnReady soon, later in this turn.
  virtual void setWatcher(ConnWatcher* watcher) = 0;
  virtual IoResult read(std::span<char> buf) = 0;
  virtual IoResult write(std::string_view bytes) = 0;
  // Writes the parts in order as one stream of bytes, in one call.
  virtual IoResult writev(std::span<const std::string_view> parts) = 0;
  // Acknowledge received data at once; a hint that may do nothing.
  virtual void quickAck() = 0;
  // The peer's end of stream was announced: nothing more will come.
  virtual bool peerClosed() const = 0;
  // Whether the peer has closed, failed or sent bytes nobody asked for: a look for a connection
  // about to be used after sitting idle.
  virtual bool peekClosed() = 0;
  // The protocol the server selected by ALPN ("h2", "http/1.1"), or "" when none.
  virtual std::string_view alpn() const = 0;
  virtual const std::string& local() const = 0;
  virtual const std::string& remote() const = 0;

  // Ends both directions at once, so the peer sees the end now, while the driver (an HTTP/2
  // session that has ended) may still be alive; the connection is let go later.
  virtual void shutdown() = 0;
};

// How a failed read or write on a connection reads: "<op> tcp <local>-><remote>: <cause>".
Error ioFailure(std::string_view op, const Transport& transport, std::string_view cause);

class Conn final : public Transport, public loop::Watcher {
 public:
  // Takes a connected (or connecting) non-blocking socket and registers it with the loop
  // (edge-triggered, in and out). `local` and `remote` are "ip:port" texts for error messages.
  // Fails with the loop's "epoll_ctl: <cause>", and the socket is closed.
  static Result<std::unique_ptr<Conn>> open(loop::EventLoop& loop, int fd, std::string local,
                                            std::string remote);
  ~Conn() override;  // unregisters, closes the socket, frees the TLS state
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The new watcher hears one (possibly spurious) onConnReady soon, from the loop's deferred work
  // and never inside this call: bytes may already wait above the socket (behind a tunnel's
  // answer, inside TLS) with no edge left to announce them.
  void setWatcher(ConnWatcher* watcher) override;
  loop::EventLoop& loop() { return loop_; }

  // Plaintext in and out. A read that fills less than `buf` leaves the socket drained. After an
  // error every later call fails with the same error.
  IoResult read(std::span<char> buf) override;
  IoResult write(std::string_view bytes) override;
  // One writev on plain TCP.
  IoResult writev(std::span<const std::string_view> parts) override;

  // TLS over what the connection carries now. Drive with handshake() from onConnReady until it
  // returns true; errors "tls: failed to verify certificate: <reason>", "tls: handshake failed:
  // <reason>", "tls: unexpected EOF during handshake". `host` is checked against the
  // certificate and sent as SNI when it is a name; `alpn` lists the protocols offered, in order.
  void startTls(std::string_view host, std::span<const std::string> alpn);
  Result<bool> handshake();
  std::string_view alpn() const override;

  // Bytes that arrived behind a proxy tunnel's answer; read() hands them out first.
  void pushBack(std::string bytes);

  // Acknowledge received data at once (TCP_QUICKACK) instead of waiting for the delayed ACK.
  void quickAck() override;
  void shutdown() override;

  // `closed` runs once this connection has closed its socket (the dialer, through its
  // Liveness::bind(), goes on with dials that wait for a free descriptor).
  void onClosed(std::function<void()> closed) { closed_ = std::move(closed); }

  // Announced by EPOLLRDHUP or EPOLLHUP.
  bool peerClosed() const override { return peer_closed_; }
  // By one recv with MSG_PEEK on the socket. Under TLS, bytes that arrive unasked may be records
  // such as session tickets, so only the end of stream and errors count there.
  bool peekClosed() override;

  int fd() const { return fd_; }
  const std::string& local() const override { return local_; }
  const std::string& remote() const override { return remote_; }

  void onReady(std::uint32_t events) override;

 private:
  Conn(loop::EventLoop& loop, int fd, std::string local, std::string remote);

  struct Tls;  // OpenSSL state, conn.cpp only
  struct Layer;
  friend struct ConnBio;

  // Level 0 is the socket; level k the plaintext of the k-th TLS layer over it.
  std::size_t levels() const;
  IoResult readAt(std::size_t level, std::span<char> buf);
  IoResult writeAt(std::size_t level, std::string_view bytes);
  IoResult recvSome(std::span<char> buf);
  IoResult sendSome(std::string_view bytes);
  IoResult tlsRead(Layer& layer, std::span<char> buf);
  IoResult tlsWrite(Layer& layer, std::string_view bytes);
  IoResult tlsWritev(std::span<const std::string_view> parts);
  bool flushLayer(Layer& layer);
  void flushAll();
  IoResult broken(Error error);
  void notifyLater();
  Error failure(std::string_view op, std::string_view cause) const;

  loop::EventLoop& loop_;
  int fd_;
  std::string local_;
  std::string remote_;
  ConnWatcher* watcher_ = nullptr;
  std::string pushed_;
  std::size_t pushed_pos_ = 0;
  std::size_t pushed_level_ = 0;
  std::unique_ptr<Tls> tls_;
  std::optional<Error> broken_;  // the first error; the connection is unusable after it
  bool kick_pending_ = false;    // a readiness call of our own is deferred
  bool peer_closed_ = false;     // the peer's end of stream was announced (EPOLLRDHUP)
  std::function<void()> closed_;
  loop::Liveness liveness_;
};

}  // namespace larkspur::net
