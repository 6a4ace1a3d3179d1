// An HTTP client on a loop of its own whose connections are scripted in memory: the pool, the
// exchanges and the HTTP/1.1 driver run as in the program, with no socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/version.h"
#include "http/client.h"
#include "loop/event_loop.h"
#include "support/conn_exchange.h"
#include "support/scripted_connector.h"

namespace larkspur::testsupport {

// How a request ended: every call of its callback, and the last outcome.
struct Ended {
  int Calls = 0;
  std::optional<Result<http::Response>> Outcome;
};

// The head the client writes for a request without headers to http://t.test<path>.
inline std::string requestHead(const std::string& method, const std::string& path,
                               std::size_t body_size = 0) {
  std::string head = method + " " + path +
                     " HTTP/1.1\r\nHost: t.test\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n";
  if (body_size > 0) head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  return head + "Accept-Encoding: gzip\r\n\r\n";
}

struct ScriptedClient {
  explicit ScriptedClient(http::ClientOptions options = {})
      : Http(std::make_unique<http::Client>(Loop, Connector, std::move(options))) {}

  // Sends a request to http://t.test<path> that keeps the whole body; the outcome fills in as the
  // loop runs.
  std::shared_ptr<Ended> send(const std::string& method, const std::string& path,
                              std::string body = "") {
    auto ended = std::make_shared<Ended>();
    auto request = http::newRequest(method, "http://t.test" + path, std::move(body));
    EXPECT_TRUE(request);
    Http->send(std::move(*request), {[](int) { return std::size_t{1} << 20; }},
               [ended](Result<http::Response> r) {
                 ++ended->Calls;
                 ended->Outcome = std::move(r);
               });
    return ended;
  }

  // Sends one request and runs the loop until its callback ran, then a little longer, so that a
  // second call or a late failure would show.
  Ended exchange(const std::string& method, const std::string& path, std::string body = "") {
    const auto ended = send(method, path, std::move(body));
    EXPECT_TRUE(runUntil(Loop, [&] { return ended->Calls > 0; }));
    settle();
    return *ended;
  }

  // Runs the loop for a moment: what was deferred runs, and what would follow it.
  void settle() {
    runUntil(
        Loop, [] { return false; }, std::chrono::milliseconds(10));
  }

  loop::EventLoop Loop;
  ScriptedConnector Connector{Loop};
  std::unique_ptr<http::Client> Http;
};

}  // namespace larkspur::testsupport
