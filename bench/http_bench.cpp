// Replay throughput against a local nginx (`return 200;`, keep-alive) with 1 KiB POST bodies at
// 10 and 100 in flight, and wrk sending the same request at the same concurrency for comparison;
// and the cost of turning an event with many header names into its request bytes.
// Counters: req_per_s, cpu_us_per_req (this process), peak_rss_mb; for wrk,
// wrk_req_per_s. The second argument 0 lifts the cap of 2 idle connections per destination, to
// show what that cap costs when many replays finish at once. Needs nginx and wrk on PATH; only
// loopback is used.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/version.h"
#include "http/client.h"
#include "log/logger.h"
#include "relay/replay.h"
#include "support/loop_client.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

namespace event = larkspur::event;
namespace http = larkspur::http;
namespace log = larkspur::log;
namespace relay = larkspur::relay;
namespace testsupport = larkspur::testsupport;
using larkspur::HeaderMap;
using larkspur::kUserAgent;
using namespace std::chrono_literals;

const std::string kBody(1024, 'x');

using testsupport::spawnProgram;

// One nginx for the whole run, stopped by its PID when the program ends.
class Nginx {
 public:
  Nginx() {
    char pattern[] = "/tmp/larkspur-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    port_ = testsupport::closedLoopbackPort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
         << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
         << "  keepalive_requests 10000000;\n  client_body_temp_path " << dir_ << ";\n"
         << "  proxy_temp_path " << dir_ << ";\n  fastcgi_temp_path " << dir_ << ";\n"
         << "  uwsgi_temp_path " << dir_ << ";\n  scgi_temp_path " << dir_ << ";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / { return 200; }\n"
         << "  }\n}\n";
    conf.close();
    std::ofstream lua(dir_ + "/post.lua");
    lua << "wrk.method = \"POST\"\nwrk.body = string.rep(\"x\", 1024)\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << R"(wrk.headers["X-Larkspur-Client"] = ")" << larkspur::kVersion << "\"\n"
        << R"(wrk.headers["User-Agent"] = ")" << larkspur::kUserAgent << "\"\n"
        << "wrk.headers[\"Accept-Encoding\"] = \"gzip\"\n";
    lua.close();
    pid_ = spawnProgram({"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, "/dev/null");
    std::this_thread::sleep_for(300ms);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    const pid_t rm = spawnProgram({"rm", "-rf", dir_}, "/dev/null");
    if (rm > 0) ::waitpid(rm, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

Nginx& nginx() {
  static Nginx instance;
  return instance;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakRssMb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Replays `total` events keeping `in_flight` of them running, as the relay session would.
void BM_Replay(benchmark::State& state) {
  const auto in_flight = static_cast<int>(state.range(0));
  if (!nginx().running()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  log::Options log_options;
  log_options.Fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::Logger logger(log_options);
  http::ClientOptions client_options;
  if (state.range(1) == 0) client_options.MaxIdlePerDestination = 1000;  // diagnosis: no idle cap
  testsupport::LoopClient client(client_options);
  const std::string target = nginx().url();

  event::WebhookEvent ev;
  ev.ID = "bench";
  ev.Method = "POST";
  ev.Headers = HeaderMap{{"Content-Type", {{"application/json"}}}};
  ev.Body = kBody;

  constexpr int kBatch = 20000;
  std::int64_t done_total = 0;
  const double cpu_before = cpuSeconds();
  for ([[maybe_unused]] auto _ : state) {
    int started = in_flight;
    int done = 0;
    std::function<void()> next = [&] {
      relay::replay(client.Http, logger, target, event::WebhookEvent(ev), [&] {
        ++done;
        if (started < kBatch) {
          ++started;
          next();
        }
      });
    };
    for (int i = 0; i < in_flight; ++i) next();
    if (!testsupport::runUntil(
            client.Loop, [&] { return done == kBatch; }, 300s)) {
      state.SkipWithError("the batch did not end in time");
      break;
    }
    done_total += kBatch;
  }
  const double cpu = cpuSeconds() - cpu_before;
  state.SetItemsProcessed(done_total);
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(done_total), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_req"] = cpu * 1e6 / static_cast<double>(done_total);
  state.counters["peak_rss_mb"] = peakRssMb();
  state.counters["connections_opened"] = static_cast<double>(client.Http.connectionsOpened());
  ::close(log_options.Fd);
}
BENCHMARK(BM_Replay)
    ->Args({10, 2})
    ->Args({100, 2})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({20000, 2})  // a whole burst at once, as with -max-replay-concurrency 0
    ->UseRealTime()
    ->MinTime(5.0)
    ->Unit(benchmark::kMillisecond);

// An event's headers added to a request, then its head written as bytes: linear in the number of
// header names (an event with 100,000 of them must not stall the loop).
void BM_RequestHead(benchmark::State& state) {
  const auto names = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(names));
  for (int i = 0; i < names; ++i) keys.push_back("x-field-" + std::to_string(i));
  http::HeadOptions options;
  options.DefaultUserAgent = kUserAgent;
  http::RequestHead head;
  for ([[maybe_unused]] auto _ : state) {
    auto request = http::newRequest("POST", "http://127.0.0.1:8080/hook", kBody);
    for (const auto& key : keys) http::addHeader(request->Headers, key, "v");
    http::buildRequestHead(*request, options, head);
    benchmark::DoNotOptimize(head.Bytes.data());
  }
  state.counters["bytes"] = static_cast<double>(head.Bytes.size());
}
BENCHMARK(BM_RequestHead)->Arg(10)->Arg(100'000)->Unit(benchmark::kMillisecond);

// wrk, one thread, the same request at the same concurrency, for 5 s.
void BM_Wrk(benchmark::State& state) {
  const auto connections = state.range(0);
  if (!nginx().running()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double rate = 0;
  for ([[maybe_unused]] auto _ : state) {
    const std::string out = nginx().dir() + "/wrk.out";
    const pid_t pid = spawnProgram({"wrk", "-t1", "-c" + std::to_string(connections), "-d5s", "-s",
                                    nginx().dir() + "/post.lua", nginx().url()},
                                   out);
    if (pid <= 0) {
      state.SkipWithError("wrk did not start");
      return;
    }
    ::waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Requests/sec:", 0) == 0) rate = std::stod(line.substr(13));
    }
  }
  state.counters["wrk_req_per_s"] = rate;
}
BENCHMARK(BM_Wrk)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
