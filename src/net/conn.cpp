#include "net/conn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/errno_text.h"
#include "net/socket_util.h"
#include "net/tls_context.h"

namespace larkspur::net {

namespace {

// One TLS record's worth of plaintext, the unit OpenSSL writes in.
constexpr std::size_t kRecordChunk = std::size_t{16} * 1024;
// Parts of a writev on plain TCP handed to one sendmsg.
constexpr std::size_t kMaxIov = 64;

IoResult wouldBlock() { return IoResult{0, true, false, std::nullopt}; }
IoResult moved(std::size_t n) { return IoResult{n, false, false, std::nullopt}; }
IoResult endOfStream() { return IoResult{0, false, true, std::nullopt}; }

// Gives a buffer's memory back once it is empty: it only fills while the socket is full, and
// an idle connection should hold nothing.
void release(std::string& buffer) { std::string().swap(buffer); }

}  // namespace

// One TLS session over the level below it. OpenSSL reads and writes the records through a BIO
// whose callbacks call back into the connection, so ciphertext goes straight between the socket
// (or the TLS layer below) and OpenSSL's own buffers.
struct Conn::Layer {
  Conn* Owner = nullptr;
  std::size_t Below = 0;  // the level this layer's records travel on
  SSL* Ssl = nullptr;
  std::string Out;  // records the level below has not taken yet
  std::size_t OutPos = 0;
  std::optional<Error> SetupError;  // startTls failed; handshake() reports it
  std::optional<Error> IoError;     // the level below failed
  bool SawEof = false;              // the level below ended
  bool Eof = false;                 // the peer closed the TLS session
  bool Handshaken = false;

  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  ~Layer() { SSL_free(Ssl); }  // also frees the BIO

  bool pending() const { return OutPos < Out.size(); }
};

struct Conn::Tls {
  std::vector<std::unique_ptr<Layer>> Layers;
};

// The BIO between a TLS layer and the level below it.
struct ConnBio {
  static Conn::Layer& layer(BIO* bio) { return *static_cast<Conn::Layer*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    Conn::Layer& l = layer(bio);
    const auto n = static_cast<std::size_t>(size);
    if (l.pending()) {
      // Keep the order: these records go out behind the ones still waiting.
      l.Out.append(data, n);
      return size;
    }
    const IoResult r = l.Owner->writeAt(l.Below, std::string_view(data, n));
    if (r.Err) {
      l.IoError = r.Err;
      return -1;
    }
    // Whatever the level below cannot take now waits here, so OpenSSL never sees a partial
    // write; Conn::write accepts nothing more while it waits.
    if (r.Bytes < n) {
      l.Out.assign(data + r.Bytes, n - r.Bytes);
      l.OutPos = 0;
    }
    return size;
  }

  static int read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    Conn::Layer& l = layer(bio);
    const IoResult r =
        l.Owner->readAt(l.Below, std::span<char>(data, static_cast<std::size_t>(size)));
    if (r.Err) {
      l.IoError = r.Err;
      return -1;
    }
    if (r.WouldBlock) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (r.Eof) {
      l.SawEof = true;
      return 0;
    }
    return static_cast<int>(r.Bytes);
  }

  // NOLINTNEXTLINE(google-runtime-int): OpenSSL's types
  static long control(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const kBioMethod = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "larkspur conn");
      BIO_meth_set_write(m, write);
      BIO_meth_set_read(m, read);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return kBioMethod;
  }
};

Conn::Conn(loop::EventLoop& loop, int fd, std::string local, std::string remote)
    : loop_(loop), fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Result<std::unique_ptr<Conn>> Conn::open(loop::EventLoop& loop, int fd, std::string local,
                                         std::string remote) {
  // Owned from here, so a failure closes the socket on the way out.
  std::unique_ptr<Conn> conn(new Conn(loop, fd, std::move(local), std::move(remote)));
  auto added = loop.add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, conn.get());
  if (!added) return added.error();
  return conn;
}

Conn::~Conn() {
  loop_.remove(fd_);
  ::close(fd_);
  if (closed_) closed_();
}

void Conn::setWatcher(ConnWatcher* watcher) {
  watcher_ = watcher;
  if (watcher_ != nullptr) notifyLater();
}

// A readiness call of our own later in this turn, for news no edge will bring: an end of stream
// that arrived together with data that a short read returned.
void Conn::notifyLater() {
  if (kick_pending_) return;
  kick_pending_ = true;
  loop_.defer(liveness_, [this] {
    kick_pending_ = false;
    onReady(EPOLLIN | EPOLLOUT);
  });
}

void Conn::onReady(std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peer_closed_ = true;
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && tls_) flushAll();
  // A watcher lets the connection go through deleteSoon(); even so, nothing here touches it
  // afterwards.
  if (watcher_ != nullptr) watcher_->onConnReady(events);
}

std::size_t Conn::levels() const { return tls_ ? tls_->Layers.size() : 0; }

Error ioFailure(std::string_view op, const Transport& transport, std::string_view cause) {
  return Error{std::string(op) + " tcp " + transport.local() + "->" + transport.remote() + ": " +
               std::string(cause)};
}

Error Conn::failure(std::string_view op, std::string_view cause) const {
  return ioFailure(op, *this, cause);
}

IoResult Conn::broken(Error error) {
  if (!broken_) broken_ = std::move(error);
  return IoResult{0, false, false, broken_};
}

IoResult Conn::read(std::span<char> buf) {
  if (broken_) return IoResult{0, false, false, broken_};
  if (buf.empty()) return moved(0);
  IoResult r = readAt(levels(), buf);
  if (r.Err) return broken(*r.Err);
  return r;
}

IoResult Conn::write(std::string_view bytes) {
  if (broken_) return IoResult{0, false, false, broken_};
  if (bytes.empty()) return moved(0);
  IoResult r = writeAt(levels(), bytes);
  if (r.Err) return broken(*r.Err);
  return r;
}

IoResult Conn::writev(std::span<const std::string_view> parts) {
  if (broken_) return IoResult{0, false, false, broken_};
  if (levels() > 0) {
    IoResult r = tlsWritev(parts);
    if (r.Err) return broken(*r.Err);
    return r;
  }
  std::array<iovec, kMaxIov> iov{};
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == iov.size()) break;  // the rest goes with the next call
    iov.at(count++) = iovec{const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return moved(0);
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  while (true) {
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n >= 0) {
      // A short write means the socket is full; the caller waits for EPOLLOUT after the next
      // write reports WouldBlock.
      return moved(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock();
    return broken(failure("write", errnoText(errno)));
  }
}

void Conn::pushBack(std::string bytes) {
  if (bytes.empty()) return;
  if (pushed_pos_ < pushed_.size() && pushed_level_ == levels()) {
    pushed_.erase(0, pushed_pos_);
    pushed_.append(bytes);
  } else {
    pushed_ = std::move(bytes);
  }
  pushed_pos_ = 0;
  pushed_level_ = levels();
}

void Conn::quickAck() {
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

void Conn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

IoResult Conn::readAt(std::size_t level, std::span<char> buf) {
  std::size_t got = 0;
  if (pushed_level_ == level && pushed_pos_ < pushed_.size()) {
    got = std::min(buf.size(), pushed_.size() - pushed_pos_);
    std::memcpy(buf.data(), pushed_.data() + pushed_pos_, got);
    pushed_pos_ += got;
    if (pushed_pos_ == pushed_.size()) {
      std::string().swap(pushed_);
      pushed_pos_ = 0;
    }
    if (got == buf.size()) return moved(got);
  }
  IoResult r = level == 0 ? recvSome(buf.subspan(got))
                          : tlsRead(*tls_->Layers.at(level - 1), buf.subspan(got));
  if (got == 0) return r;
  // The pushed bytes come first; an end or error behind them shows on the next call.
  if (r.Err) broken_ = r.Err;
  if (r.Err || r.Eof) notifyLater();
  return moved(got + r.Bytes);
}

IoResult Conn::writeAt(std::size_t level, std::string_view bytes) {
  if (level == 0) return sendSome(bytes);
  return tlsWrite(*tls_->Layers.at(level - 1), bytes);
}

IoResult Conn::recvSome(std::span<char> buf) {
  while (true) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      // Data and the end of stream may have come with one edge: the end needs another call.
      if (peer_closed_ && static_cast<std::size_t>(n) < buf.size()) notifyLater();
      return moved(static_cast<std::size_t>(n));
    }
    if (n == 0) return endOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return wouldBlock();
    return IoResult{0, false, false, failure("read", errnoText(errno))};
  }
}

bool Conn::peekClosed() {
  if (peer_closed_ || broken_) return true;
  if (pushed_pos_ < pushed_.size()) return !tls_;
  char byte = 0;
  while (true) {
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return !tls_;
    if (n == 0) {
      peer_closed_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

IoResult Conn::sendSome(std::string_view bytes) {
  std::size_t sent = 0;
  // Until everything is taken or the socket is full, so a short count always means the latter.
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return IoResult{0, false, false, failure("write", errnoText(errno))};
  }
  return sent == 0 ? wouldBlock() : moved(sent);
}

void Conn::startTls(std::string_view host, std::span<const std::string> alpn) {
  if (!tls_) tls_ = std::make_unique<Tls>();
  auto layer = std::make_unique<Layer>();
  layer->Owner = this;
  layer->Below = levels();
  Layer& l = *layer;
  tls_->Layers.push_back(std::move(layer));

  auto ctx = clientContext();
  if (!ctx) {
    l.SetupError = ctx.error();
    return;
  }
  ERR_clear_error();
  l.Ssl = SSL_new(*ctx);
  BIO* bio = l.Ssl != nullptr ? BIO_new(ConnBio::method()) : nullptr;
  if (bio == nullptr) {
    l.SetupError = Error{"tls: " + sslReason()};
    return;
  }
  BIO_set_data(bio, &l);
  SSL_set_bio(l.Ssl, bio, bio);
  SSL_set_connect_state(l.Ssl);
  // Read whole bursts of records per system call; reading goes on until WANT_READ anyway.
  SSL_set_read_ahead(l.Ssl, 1);
  // A peer that closes without close_notify ends the stream like one that sends it.
  SSL_set_options(l.Ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (auto named = expectServer(l.Ssl, std::string(host)); !named) {
    l.SetupError = named.error();
    return;
  }
  if (!alpn.empty()) {
    std::string wire;
    for (const std::string& protocol : alpn) {
      if (protocol.empty() || protocol.size() > 255) continue;
      wire.push_back(static_cast<char>(protocol.size()));
      wire.append(protocol);
    }
    // Zero means success here.
    if (SSL_set_alpn_protos(l.Ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      l.SetupError = Error{"tls: " + sslReason()};
    }
  }
}

Result<bool> Conn::handshake() {
  if (broken_) return *broken_;
  if (levels() == 0) return fail("tls: no handshake started");
  Layer& l = *tls_->Layers.back();
  if (l.SetupError) return *(broken_ = l.SetupError);
  if (l.Handshaken) return true;
  ERR_clear_error();
  const int r = SSL_do_handshake(l.Ssl);
  if (r == 1) {
    l.Handshaken = true;
    return true;
  }
  const int code = SSL_get_error(l.Ssl, r);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return false;
  Error error;
  if (l.IoError) {
    error = *l.IoError;
  } else if (const long verify = SSL_get_verify_result(l.Ssl);  // NOLINT(google-runtime-int)
             verify != X509_V_OK) {
    error = Error{std::string("tls: failed to verify certificate: ") +
                  X509_verify_cert_error_string(verify)};
  } else if (l.SawEof) {
    error = Error{"tls: unexpected EOF during handshake"};
  } else {
    error = Error{"tls: handshake failed: " + sslReason()};
  }
  ERR_clear_error();
  broken_ = error;
  return error;
}

std::string_view Conn::alpn() const {
  if (levels() == 0 || tls_->Layers.back()->Ssl == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned size = 0;
  SSL_get0_alpn_selected(tls_->Layers.back()->Ssl, &data, &size);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), size};
}

IoResult Conn::tlsRead(Layer& l, std::span<char> buf) {
  if (l.Eof) return endOfStream();
  if (l.Ssl == nullptr) return IoResult{0, false, false, l.SetupError};
  std::size_t got = 0;
  // On until OpenSSL wants more from the socket: plaintext it already holds has no edge left
  // to announce it.
  while (got < buf.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(l.Ssl, buf.data() + got, buf.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    const int code = SSL_get_error(l.Ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      return got > 0 ? moved(got) : wouldBlock();
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      l.Eof = true;
      if (got == 0) return endOfStream();
      notifyLater();
      return moved(got);
    }
    Error error = l.IoError ? *l.IoError : Error{"tls: " + sslReason()};
    ERR_clear_error();
    if (got > 0) {
      broken_ = error;
      notifyLater();
      return moved(got);
    }
    return IoResult{0, false, false, error};
  }
  return moved(got);
}

bool Conn::flushLayer(Layer& l) {
  while (l.pending()) {
    const IoResult r = writeAt(l.Below, std::string_view{l.Out}.substr(l.OutPos));
    if (r.Err) {
      broken(*r.Err);
      return false;
    }
    if (r.WouldBlock) return false;
    l.OutPos += r.Bytes;
  }
  release(l.Out);
  l.OutPos = 0;
  return true;
}

void Conn::flushAll() {
  if (broken_) return;
  for (auto& layer : tls_->Layers) {
    if (!flushLayer(*layer)) return;
  }
}

IoResult Conn::tlsWrite(Layer& l, std::string_view bytes) {
  if (l.Ssl == nullptr) return IoResult{0, false, false, l.SetupError};
  if (!flushLayer(l)) {
    if (broken_) return IoResult{0, false, false, broken_};
    return wouldBlock();
  }
  std::size_t done = 0;
  // One record at a time, and none once records wait: at most one record is ever held here.
  while (done < bytes.size() && !l.pending()) {
    const std::size_t chunk = std::min(bytes.size() - done, kRecordChunk);
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(l.Ssl, bytes.data() + done, chunk, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    const int code = SSL_get_error(l.Ssl, r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) break;
    Error error = l.IoError ? *l.IoError : Error{"tls: " + sslReason()};
    ERR_clear_error();
    if (done > 0) {
      broken_ = error;
      return moved(done);
    }
    return IoResult{0, false, false, error};
  }
  return done > 0 ? moved(done) : wouldBlock();
}

// Small parts are gathered into one record instead of a record each; large ones go as they are.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass that gathers and flushes.
IoResult Conn::tlsWritev(std::span<const std::string_view> parts) {
  const std::size_t level = levels();
  std::array<char, kRecordChunk> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::size_t fill = 0;
  std::size_t total = 0;
  auto finish = [&](const IoResult& r) {
    if (r.Err && total == 0) return r;
    if (r.Err) broken_ = r.Err;
    return total > 0 ? moved(total) : wouldBlock();
  };
  // Writes what is gathered; false when it did not all go.
  auto flush_chunk = [&](IoResult& last) {
    if (fill == 0) return true;
    last = writeAt(level, std::string_view(chunk.data(), fill));
    if (last.Bytes != fill) return false;  // a chunk of one record goes whole or not at all
    total += fill;
    fill = 0;
    return true;
  };
  IoResult last = moved(0);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      if (fill == 0 && part.size() >= kRecordChunk) {
        last = writeAt(level, part);
        total += last.Bytes;
        if (last.Bytes < part.size()) return finish(last);
        break;
      }
      const std::size_t n = std::min(chunk.size() - fill, part.size());
      std::memcpy(chunk.data() + fill, part.data(), n);
      fill += n;
      part.remove_prefix(n);
      if (fill == chunk.size() && !flush_chunk(last)) return finish(last);
    }
  }
  if (!flush_chunk(last)) return finish(last);
  return total > 0 ? moved(total) : moved(0);
}

}  // namespace larkspur::net
