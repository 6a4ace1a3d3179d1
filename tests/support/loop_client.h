// The HTTP client as the program runs it, on an event loop of the calling thread, for tests and
// benchmarks whose peers run on threads of their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "http/client.h"
#include "loop/event_loop.h"
#include "net/dialer.h"
#include "support/run_until.h"

namespace larkspur::testsupport {

struct LoopClient {
  explicit LoopClient(http::ClientOptions options = {}) : Http(Loop, Dials, std::move(options)) {}

  // Sends the request and runs the loop until its outcome has come, or `limit` has passed.
  Result<http::Response> sendAndRun(http::Request request, http::SendOptions options = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Shared, so an outcome that comes after the limit finds it still there.
    auto outcome = std::make_shared<std::optional<Result<http::Response>>>();
    Http.send(std::move(request), std::move(options),
              [outcome](Result<http::Response> r) { *outcome = std::move(r); });
    if (!runUntil(
            Loop, [&] { return outcome->has_value(); }, limit)) {
      return fail("test: no outcome in time");
    }
    return std::move(**outcome);
  }

  loop::EventLoop Loop;
  net::Dialer Dials{Loop};
  http::Client Http;
};

}  // namespace larkspur::testsupport
