// HTTP/2 over TLS against a local nghttpd, trusting a throwaway certificate through
// SSL_CERT_FILE.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http/client.h"
#include "http/tunnel_proxy_test_util.h"

extern char** environ;

namespace larkspur::http {
namespace {

using namespace std::chrono_literals;

// Runs a program to its end with its output discarded; returns its exit status.
int runQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nghttpd on a loopback port with a fresh self-signed certificate; stopped by its PID.
class Nghttpd {
 public:
  Nghttpd() {
    char pattern[] = "/tmp/larkspur-h2-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    cert_ = dir_ + "/cert.pem";
    const std::string key = dir_ + "/key.pem";
    ready_ =
        runQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}) == 0;
    if (!ready_) return;
    port_ = freeLoopbackPort();
    log_ = dir_ + "/nghttpd.log";
    std::vector<std::string> args = {
        "nghttpd", "-v", "-a", "127.0.0.1", "-d", dir_, std::to_string(port_), key, cert_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ready_ = posix_spawnp(&pid_, "nghttpd", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; ready_ && i < 100 && !accepting(port_); ++i) std::this_thread::sleep_for(50ms);
    ready_ = ready_ && accepting(port_);
  }
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    runQuiet({"rm", "-rf", dir_});
  }
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::string cert_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = 0;
  bool ready_ = false;
};

Request req(std::string method, std::string url, Header headers, std::string body = "") {
  auto r = newRequest(method, url, std::move(body));
  EXPECT_TRUE(r);
  r->Headers = std::move(headers);
  return std::move(*r);
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Http2, NegotiatedByAlpnWithTheSameFieldsAndRefusingConnectionHeaders) {
  Nghttpd server;
  ASSERT_TRUE(server.ready()) << "nghttpd or openssl missing";
  // Both variables are set for every process here; this test decides them itself.
  ::setenv("SSL_CERT_FILE", server.cert().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  ::unsetenv("SSL_CERT_DIR");                           // NOLINT(concurrency-mt-unsafe)
  Client client;
  const std::string base = "https://localhost:" + std::to_string(server.port());

  auto sent = client.sendAndWait(req("POST", base + "/hook?q=1",
                                     {{"Content-Type", {"application/json"}},
                                      {"Connection", {"keep-alive"}},
                                      {"Trailer", {"X-T"}},
                                      {"X-Dup", {"one", "two"}}},
                                     "{}"));
  ASSERT_TRUE(sent) << sent.error().Text;
  EXPECT_EQ(sent->Status, 404);  // nghttpd serves files; none is there
  const std::string log = server.log();
  for (const char* field :
       {":method: POST", ":path: /hook?q=1", ":scheme: https",
        ":authority: localhost:", "user-agent: larkspur-client/0.1.9", "content-length: 2",
        "content-type: application/json", "x-dup: one", "x-dup: two", "accept-encoding: gzip"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field;
  }
  EXPECT_EQ(log.find("connection:"), std::string::npos);

  // An empty value still travels as a field of its own, even right after the authority.
  auto empty = client.sendAndWait(
      req("GET", base + "/e", {{"User-Agent", {""}}, {"A-Empty", {""}}, {"X-Next", {"v"}}}));
  ASSERT_TRUE(empty) << empty.error().Text;
  EXPECT_NE(server.log().find("a-empty: \n"), std::string::npos);
  EXPECT_NE(server.log().find("x-next: v"), std::string::npos);

  const std::size_t requests_before = count(server.log(), ":method:");
  auto refused = client.sendAndWait(req("GET", base + "/", {{"Connection", {"upgrade"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text,
            "Get \"" + base + "/\": http2: invalid Connection request header: [\"upgrade\"]");
  EXPECT_EQ(count(server.log(), ":method:"), requests_before);

  // Through an http proxy the TLS session runs in a CONNECT tunnel, and h2 inside it.
  testing::TunnelProxy proxy(server.port());
  ClientOptions proxied;
  proxied.ChooseProxy = [&](const url::Url&) -> Result<std::optional<url::Url>> {
    return std::optional<url::Url>(
        *url::parse("http://pu:pw@127.0.0.1:" + std::to_string(proxy.port())));
  };
  Client through(proxied);
  auto tunnelled = through.sendAndWait(req("GET", base + "/t", {}));
  ASSERT_TRUE(tunnelled) << tunnelled.error().Text;
  EXPECT_EQ(tunnelled->Status, 404);
  const std::string authority = "localhost:" + std::to_string(server.port());
  EXPECT_EQ(proxy.greeting(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                  "\r\nUser-Agent: larkspur-client/0.1.9\r\n"
                                  "Proxy-Authorization: Basic cHU6cHc=\r\n\r\n");
  EXPECT_NE(server.log().find(":path: /t"), std::string::npos);

  // Roots that do not hold the certificate: the next connection is refused.
  ::setenv("SSL_CERT_FILE", (server.cert() + ".missing").c_str(), 1);  // NOLINT
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);                         // NOLINT
  Client strict;
  auto unverified = strict.sendAndWait(req("GET", base + "/", {}));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().Text.rfind("Get \"" + base + "/\": tls: ", 0), 0U)
      << unverified.error().Text;
}

}  // namespace
}  // namespace larkspur::http
