// An in-memory net::Connector: each dial takes the next script, a ScriptedConn set up by the test
// (or an error), and hands it out later in this turn as the Dialer would. Dials beyond the
// scripts get connections that stay open and silent.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "loop/event_loop.h"
#include "loop/liveness.h"
#include "net/dialer.h"
#include "support/scripted_conn.h"

namespace larkspur::testsupport {

class ScriptedConnector final : public net::Connector {
 public:
  using Script = std::function<void(ScriptedConn&)>;

  explicit ScriptedConnector(loop::EventLoop& loop) : loop_(loop) {}

  // The next dial gets a connection that `script` sets up, or fails with `error`.
  ScriptedConnector& then(Script script) {
    scripts_.emplace_back(std::move(script));
    return *this;
  }
  ScriptedConnector& thenFail(Error error) {
    scripts_.emplace_back(std::move(error));
    return *this;
  }

  void dial(net::DialRequest request, const net::DialLimits& limits,
            net::DialCallback done) override {
    Requests.push_back(std::move(request));
    Limits.push_back(limits);
    std::variant<Script, Error> next = Script([](ScriptedConn& c) { c.thenStayOpen(); });
    if (!scripts_.empty()) {
      next = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (auto* error = std::get_if<Error>(&next)) {
      loop_.defer([error = *error, done = std::move(done)] { done(error); });
      return;
    }
    auto conn = std::make_unique<ScriptedConn>(&loop_);
    std::get<Script>(next)(*conn);
    Records.push_back(conn->record());
    conns_.push_back(conn.get());
    // Held apart from the callback, which std::function copies.
    auto held = std::make_shared<std::unique_ptr<ScriptedConn>>(std::move(conn));
    loop_.defer(liveness_, [held, done = std::move(done)] {
      done(std::unique_ptr<net::Transport>(std::move(*held)));
    });
  }

  // The i-th connection handed out while it is still alive (to push input or close it later),
  // else nullptr.
  ScriptedConn* conn(std::size_t i) const {
    return i < conns_.size() && !Records[i]->Closed ? conns_[i] : nullptr;
  }
  // Connections handed out and not yet destroyed.
  std::size_t open() const {
    std::size_t n = 0;
    for (const auto& r : Records) n += r->Closed ? 0 : 1;
    return n;
  }

  std::vector<net::DialRequest> Requests;                  // every dial, in order
  std::vector<net::DialLimits> Limits;                     // their limits
  std::vector<std::shared_ptr<const ConnRecord>> Records;  // every connection, in order

 private:
  loop::EventLoop& loop_;
  std::deque<std::variant<Script, Error>> scripts_;
  std::vector<ScriptedConn*> conns_;
  loop::Liveness liveness_;
};

}  // namespace larkspur::testsupport
