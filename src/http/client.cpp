#include "http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/base64.h"
#include "base/quote.h"
#include "http/curl_handles.h"
#include "http/redirect.h"
#include "proxy/proxy.h"

namespace larkspur::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxIdleTotal = 100;         // NOLINT(google-runtime-int): libcurl takes long
constexpr long kConnectTimeoutMs = 30'000;  // NOLINT(google-runtime-int)
constexpr long kKeepAliveSeconds = 30;      // NOLINT(google-runtime-int)
constexpr long kContinueWaitMs = 1'000;     // NOLINT(google-runtime-int)
// Transfers on the wire at once, and connections open at once to one destination. A burst of
// replays beyond this waits in the engine's backlog for a transfer to finish, instead of dialing
// a connection each: thousands of simultaneous dials overflow the target's listen queue and stall
// every replay for seconds, and thousands of easy handles make every pass of libcurl's loop slow,
// while reusing the connections of finished replays keeps them flowing.
constexpr std::size_t kMaxInFlight = 64;
constexpr long kMaxHostConnections = kMaxInFlight;  // NOLINT(google-runtime-int)

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Read once, on the thread that makes the client, before any engine thread exists.
std::string environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr ? value : "";
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view v) {
  const auto first = v.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
}

// Undoes gzip (only gzip: other codings are left as they came), several members in a row too.
class GzipDecoder {
 public:
  GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() { inflateEnd(&z_); }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends decoded bytes to out until it holds limit bytes; returns the error on corrupt input.
  std::optional<Error> feed(std::string_view in, std::string& out, std::size_t limit) {
    if (!ok_) return Error{"gzip: cannot start decoder"};
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buffer{};
    while (z_.avail_in > 0 && out.size() < limit) {
      if (ended_) {
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = buffer.size() - z_.avail_out;
      out.append(buffer.data(), std::min(produced, limit - out.size()));
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Error{"gzip: invalid data"};
      } else if (rc == Z_BUF_ERROR && produced == 0) {
        break;
      }
    }
    return std::nullopt;
  }
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

bool isH2(CURL* easy) {
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* alpn = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(info->internals), &alpn, &length);
  return length == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

}  // namespace

struct Transfer;

// The engine's state, each transfer's and their pooled handles are plain records shared with
// libcurl's C callbacks; their members are named like locals.
// NOLINTBEGIN(readability-identifier-naming)

// A libcurl header list kept together with the lines it was made from, so that the next request
// with the same lines reuses it.
struct HeaderList {
  std::vector<std::string> lines;
  Slist list;
  void assign(const std::vector<std::string>& wanted) {
    if (list && lines == wanted) return;
    lines = wanted;
    list = makeSlist(lines);
  }
};

struct Handle {
  Easy easy;
  HeaderList headers;
  HeaderList tunnel;
};

struct Client::Engine {
  explicit Engine(ClientOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void run();
  void start(std::unique_ptr<Transfer> t);
  void startAttempt(Transfer* t);
  void finish(Transfer* t, CURLcode rc);
  void complete(Transfer* t, Result<Response> result);
  static void finalHeader(Transfer* t);
  void capIdle();
  curl_socket_t socketByLocalPort(int port);
  void reapIdle();

  ClientOptions options;
  std::string cert_file;
  std::string cert_dir;
  Multi multi;  // replaced by the engine thread only while holding mutex

  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> queue;  // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  std::atomic<std::size_t> open_total{0};
  std::atomic<std::size_t> opened_total{0};

  // Engine thread only.
  std::vector<Handle> idle_handles;
  std::deque<std::unique_ptr<Transfer>> backlog;  // submitted, waiting for room in flight
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> running;
  struct Socket {
    std::string key;      // destination
    int local_port = 0;   // learnt on demand
    bool doomed = false;  // shut down by us as surplus idle; libcurl closes it later
  };
  std::unordered_map<curl_socket_t, Socket> sockets;
  Clock::time_point last_activity = Clock::now();

  std::thread thread;
};

struct Transfer {
  Client::Engine* engine = nullptr;
  Chain chain;
  SendOptions options;
  Callback done;
  Handle handle;  // easy handle and header lists, reused from transfer to transfer
  WireForm wire;
  std::string key;  // where this attempt's connection goes: target or proxy
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // The current attempt.
  int status = 0;
  bool final_seen = false;
  bool header_done = false;
  bool repeat_refused = false;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection this attempt uses, once known
  std::optional<Error> h2_refusal;
  std::string location;
  std::string content_encoding;
  std::size_t keep = 0;
  std::string body;
  std::optional<GzipDecoder> gzip;
  std::optional<Error> body_error;

  void resetAttempt() {
    status = 0;
    final_seen = header_done = repeat_refused = false;
    socket = CURL_SOCKET_BAD;
    h2_refusal.reset();
    location.clear();
    content_encoding.clear();
    keep = 0;
    body.clear();
    gzip.reset();
    body_error.reset();
    errbuf[0] = '\0';
  }

  Error fail(std::string_view cause) const {
    return requestError(chain.First.Method, url::redacted(chain.Current.Url), cause);
  }
};
// NOLINTEND(readability-identifier-naming)

namespace {

void setLong(CURL* h, CURLoption option, long value) {  // NOLINT(google-runtime-int)
  curl_easy_setopt(h, option, value);
}

// How a request reaches its destination: directly or through which proxy, and how.
struct Route {
  std::string Proxy;  // "" for a direct connection
  bool Socks = false;
  bool Absolute = false;                     // plain http through an http proxy
  std::optional<std::string> Authorization;  // for an http proxy
  std::string User;                          // for a SOCKS5 proxy
  std::string Password;
};

Result<Route> routeFor(const std::optional<url::Url>& proxy, std::string_view target_scheme) {
  Route route;
  if (!proxy) return route;
  const url::Url& p = *proxy;
  std::string host = url::hostname(p);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = url::port(p);
  if (p.Scheme == "http" || p.Scheme == "https") {
    if (port.empty()) port = p.Scheme == "http" ? "80" : "443";
    route.Proxy = p.Scheme + "://" + host + ":" + port;
    if (p.User) {
      route.Authorization =
          "Basic " + base64(p.User->Username + ":" + p.User->Password.value_or(""));
    }
    route.Absolute = target_scheme == "http";
  } else if (p.Scheme == "socks5" || p.Scheme == "socks5h") {
    // The proxy resolves the target's name, as a SOCKS5 dialer given a host name does.
    route.Socks = true;
    route.Proxy = "socks5h://" + host + ":" + (port.empty() ? "1080" : port);
    if (p.User) {
      route.User = p.User->Username;
      route.Password = p.User->Password.value_or("");
    }
  } else {
    return fail("unsupported proxy scheme " + quote(p.Scheme));
  }
  return route;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    int code = 0;
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      for (std::size_t i = blank + 1; i < blank + 4; ++i) code = code * 10 + (line[i] - '0');
    }
    t->status = code;
    t->final_seen = t->final_seen || code >= 200;
    t->header_done = false;
    t->location.clear();
    t->content_encoding.clear();
  } else if (trim(line).empty()) {
    if (t->status >= 200 && !t->header_done) {
      t->header_done = true;
      Client::Engine::finalHeader(t);
    }
  } else if (!t->header_done) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      const auto value = trim(line.substr(colon + 1));
      if (equalFold(name, "Location") && t->location.empty()) t->location = value;
      if (equalFold(name, "Content-Encoding") && t->content_encoding.empty()) {
        t->content_encoding = value;
      }
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t->body.size() < t->keep && !t->body_error) {
    if (t->gzip) {
      t->body_error = t->gzip->feed({data, total}, t->body, t->keep);
    } else {
      t->body.append(data, std::min(total, t->keep - t->body.size()));
    }
  }
  return total;
}

// Runs after connecting, just before the request goes out.
int onPrereq(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/, int /*primary*/,
             int local_port) {
  auto* t = static_cast<Transfer*>(user);
  t->socket = t->engine->socketByLocalPort(local_port);
  // libcurl 7.88 answers a 417 to our own Expect line by sending the request again, for ever:
  // a second send within one attempt after a final status is refused, and the 417 stands.
  if (t->final_seen) {
    t->repeat_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->chain.Current.Url.Scheme == "https" && isH2(t->handle.easy.get())) {
    auto checked = checkHttp2(t->chain.Current);
    if (!checked) {
      t->h2_refusal = checked.error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t->engine->sockets[fd].key = t->key;
  t->socket = fd;
  ++t->engine->open_total;
  ++t->engine->opened_total;
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* engine = static_cast<Client::Engine*>(user);
  const auto it = engine->sockets.find(fd);
  if (it != engine->sockets.end()) {
    if (!it->second.doomed) --engine->open_total;
    engine->sockets.erase(it);
  }
  return ::close(fd);
}

}  // namespace

Client::Engine::Engine(ClientOptions opts) : options(std::move(opts)) {
  globalInit();
  cert_file = options.CertFile ? *options.CertFile : environment("SSL_CERT_FILE");
  cert_dir = options.CertDir ? *options.CertDir : environment("SSL_CERT_DIR");
  multi.reset(curl_multi_init());
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxIdleTotal);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  thread = std::thread([this] { run(); });
}

Client::Engine::~Engine() {
  {
    const std::lock_guard lock(mutex);
    stopping = true;
    curl_multi_wakeup(multi.get());
  }
  thread.join();
}

void Client::Engine::run() {
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      if (stopping) break;
      for (auto& t : queue) backlog.push_back(std::move(t));
      queue.clear();
    }
    while (!backlog.empty() && running.size() < kMaxInFlight) {
      std::unique_ptr<Transfer> t = std::move(backlog.front());
      backlog.pop_front();
      start(std::move(t));
    }

    int still_running = 0;
    curl_multi_perform(multi.get(), &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(t, msg->data.result);
    }
    // Requests waiting to start get the idle connections first; cap only what is left after.
    bool waiting = !backlog.empty();
    {
      const std::lock_guard lock(mutex);
      waiting = waiting || !queue.empty();
    }
    if (!waiting) capIdle();

    // Poll at least once a second; with nothing running, wake for the idle deadline.
    long wait_ms = 1000;  // NOLINT(google-runtime-int)
    long suggested = -1;  // NOLINT(google-runtime-int)
    curl_multi_timeout(multi.get(), &suggested);
    if (suggested >= 0) wait_ms = std::min(wait_ms, suggested);
    if (!backlog.empty() && running.size() < kMaxInFlight) wait_ms = 0;  // room came free
    if (running.empty()) reapIdle();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  // Stopping: every transfer still known hears about it once.
  std::deque<std::unique_ptr<Transfer>> left_over;
  {
    const std::lock_guard lock(mutex);
    left_over.swap(queue);
  }
  left_over.insert(left_over.begin(), std::make_move_iterator(backlog.begin()),
                   std::make_move_iterator(backlog.end()));
  backlog.clear();
  while (!running.empty()) {
    Transfer* t = running.begin()->first;
    curl_multi_remove_handle(multi.get(), t->handle.easy.get());
    complete(t, t->fail("http: client closed"));
  }
  for (auto& t : left_over) {
    if (t->done) t->done(t->fail("http: client closed"));
  }
  idle_handles.clear();
  multi.reset();
}

void Client::Engine::reapIdle() {
  // libcurl prunes old connections only when a transfer looks for one; with no traffic, a new
  // multi handle closes every idle connection at once.
  if (open_total.load() == 0 || Clock::now() - last_activity < options.IdleTimeout) return;
  Multi fresh(curl_multi_init());
  curl_multi_setopt(fresh.get(), CURLMOPT_MAXCONNECTS, kMaxIdleTotal);
  curl_multi_setopt(fresh.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  {
    // send() wakes the engine through the handle under this lock.
    const std::lock_guard lock(mutex);
    multi.swap(fresh);
  }
  last_activity = Clock::now();
}

curl_socket_t Client::Engine::socketByLocalPort(int port) {
  for (auto& [fd, info] : sockets) {
    if (info.local_port == 0) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        if (address.ss_family == AF_INET) {
          info.local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        } else if (address.ss_family == AF_INET6) {
          info.local_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        }
      }
    }
    if (info.local_port == port) return fd;
  }
  return CURL_SOCKET_BAD;
}

// libcurl caps idle connections only in total. Here, once no request waits to start and the
// finished transfers are accounted for, every destination keeps at most MaxIdlePerHost idle
// connections; the others are shut down, and libcurl drops them as dead. A destination with a
// transfer that has not picked its connection yet is left for a later round, so no connection is
// taken from under it.
void Client::Engine::capIdle() {
  if (sockets.size() <= options.MaxIdlePerHost) return;
  std::unordered_map<std::string, bool> undecided;
  std::unordered_map<curl_socket_t, bool> busy;
  for (const auto& [raw, owned] : running) {
    if (raw->socket == CURL_SOCKET_BAD) {
      undecided[raw->key] = true;
    } else {
      busy[raw->socket] = true;
    }
  }
  std::unordered_map<std::string, std::size_t> idle;
  for (auto& [fd, info] : sockets) {
    if (info.doomed || busy.contains(fd) || undecided.contains(info.key)) continue;
    if (++idle[info.key] > options.MaxIdlePerHost) {
      ::shutdown(fd, SHUT_RDWR);
      info.doomed = true;
      --open_total;
    }
  }
}

void Client::Engine::start(std::unique_ptr<Transfer> t) {
  t->engine = this;
  if (!idle_handles.empty()) {
    t->handle = std::move(idle_handles.back());
    idle_handles.pop_back();
  } else {
    t->handle.easy.reset(curl_easy_init());
  }
  Transfer* raw = t.get();
  running.emplace(raw, std::move(t));
  last_activity = Clock::now();
  startAttempt(raw);
}

void Client::Engine::startAttempt(Transfer* t) {
  const Request& r = t->chain.Current;
  t->resetAttempt();
  auto sendable = checkSendable(r);
  if (!sendable) return complete(t, t->fail(sendable.error().Text));
  Result<std::optional<url::Url>> chosen = std::optional<url::Url>{};
  if (options.ChooseProxy) chosen = options.ChooseProxy(r.Url);
  if (!chosen) return complete(t, t->fail(chosen.error().Text));

  auto route = routeFor(*chosen, r.Url.Scheme);
  if (!route) return complete(t, t->fail(route.error().Text));
  WireOptions wire_options;
  wire_options.DefaultUserAgent = options.UserAgent;
  wire_options.ProxyAuthorization = route->Authorization;
  wire_options.AbsoluteTarget = route->Absolute;
  const std::string& proxy_text = route->Proxy;
  const bool socks = route->Socks;
  const std::string& proxy_user = route->User;
  const std::string& proxy_password = route->Password;

  t->wire = buildWireForm(r, wire_options);
  t->key = proxy_text.empty() ? t->wire.ConnectUrl : proxy_text;
  t->handle.headers.assign(t->wire.Lines);
  t->handle.tunnel.assign(t->wire.Tunnel);

  CURL* h = t->handle.easy.get();
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_PRIVATE, t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, t->wire.ConnectUrl.c_str());
  curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, t->wire.Target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setLong(h, CURLOPT_PATH_AS_IS, 1);
  setLong(h, CURLOPT_NOSIGNAL, 1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->handle.headers.list.get());
  // The CONNECT request gets its own lines; a plain proxied request would get them as well.
  const bool tunnel = !proxy_text.empty() && !socks && r.Url.Scheme == "https";
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, tunnel ? t->handle.tunnel.list.get() : nullptr);
  setLong(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (t->wire.NoBody) {
    setLong(h, CURLOPT_NOBODY, 1);
  } else if (t->wire.SendBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
  }
  if (t->wire.CustomMethod) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t->wire.Method.c_str());

  curl_easy_setopt(h, CURLOPT_PROXY, proxy_text.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  setLong(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1);
  if (socks) {
    setLong(h, CURLOPT_SOCKS5_AUTH, proxy_user.empty() ? CURLAUTH_NONE : CURLAUTH_BASIC);
    if (!proxy_user.empty()) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
    }
  }

  setLong(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  setLong(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  setLong(h, CURLOPT_TCP_KEEPALIVE, 1);
  setLong(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  setLong(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  setLong(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  setLong(h, CURLOPT_LOW_SPEED_LIMIT, 1);
  setLong(h, CURLOPT_LOW_SPEED_TIME, options.SilenceLimit.count());
  setLong(h, CURLOPT_MAXAGE_CONN, options.IdleTimeout.count());
  if (t->wire.CloseConnection) setLong(h, CURLOPT_FORBID_REUSE, 1);

  // A file named by SSL_CERT_FILE that does not exist adds no roots, rather than failing.
  if (!cert_file.empty()) {
    const char* file = fileExists(cert_file) ? cert_file.c_str() : nullptr;
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  }
  if (!cert_dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, cert_dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, cert_dir.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);

  curl_multi_add_handle(multi.get(), h);
}

void Client::Engine::finalHeader(Transfer* t) {
  const bool redirect = isRedirect(t->status) && !t->location.empty();
  t->keep = (redirect || !t->options.KeepBody) ? 0 : t->options.KeepBody(t->status);
  if (t->keep > 0 && t->wire.AddedGzip && equalFold(t->content_encoding, "gzip")) {
    t->gzip.emplace();
  }
}

void Client::Engine::finish(Transfer* t, CURLcode rc) {
  curl_multi_remove_handle(multi.get(), t->handle.easy.get());
  last_activity = Clock::now();
  if (t->h2_refusal) return complete(t, t->fail(t->h2_refusal->Text));

  const bool answered = rc == CURLE_OK || t->repeat_refused || t->header_done;
  if (!answered) {
    const std::string cause =
        t->errbuf[0] != '\0' ? std::string(t->errbuf.data()) : std::string(curl_easy_strerror(rc));
    return complete(t, t->fail(cause));
  }
  if (rc != CURLE_OK && !t->repeat_refused && !t->body_error) {
    t->body_error = Error{t->errbuf[0] != '\0' ? std::string(t->errbuf.data())
                                               : std::string(curl_easy_strerror(rc))};
  }
  if (t->gzip && !t->gzip->ended() && t->body.size() < t->keep && !t->body_error) {
    t->body_error = Error{"unexpected EOF"};
  }

  auto next = followRedirect(t->chain, t->status, t->location);
  if (!next) return complete(t, next.error());
  if (*next) return startAttempt(t);

  Response response;
  response.Status = t->status;
  response.Body = std::move(t->body);
  response.BodyError = std::move(t->body_error);
  complete(t, std::move(response));
}

void Client::Engine::complete(Transfer* t, Result<Response> result) {
  auto owned = std::move(running.at(t));
  running.erase(t);
  Callback done = std::move(owned->done);
  idle_handles.push_back(std::move(owned->handle));
  owned.reset();
  if (done) done(std::move(result));
}

Client::Client(ClientOptions options) : engine_(std::make_unique<Engine>(std::move(options))) {}

Client::~Client() = default;

void Client::send(Request request, SendOptions options, Callback done) {
  auto t = std::make_unique<Transfer>();
  t->chain = startChain(std::move(request));
  t->options = std::move(options);
  t->done = std::move(done);
  const std::lock_guard lock(engine_->mutex);
  engine_->queue.push_back(std::move(t));
  curl_multi_wakeup(engine_->multi.get());
}

Result<Response> Client::sendAndWait(Request request, SendOptions options) {
  std::promise<Result<Response>> promise;
  auto future = promise.get_future();
  send(std::move(request), std::move(options),
       [&promise](Result<Response> result) { promise.set_value(std::move(result)); });
  return future.get();
}

std::size_t Client::openConnections() const { return engine_->open_total.load(); }
std::size_t Client::connectionsOpened() const { return engine_->opened_total.load(); }

Client& defaultClient() {
  static Client* const client = [] {
    // Read the environment here, on the first caller's thread, not on the engine's.
    const proxy::Settings& settings = proxy::processSettings();
    ClientOptions options;
    options.ChooseProxy = [&settings](const url::Url& u) { return proxy::proxyFor(settings, u); };
    return new Client(std::move(options));  // NOLINT(cppcoreguidelines-owning-memory)
  }();
  return *client;
}

}  // namespace larkspur::http
