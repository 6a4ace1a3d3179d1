#include "http/pool.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_client.h"

namespace larkspur::http {
namespace {

using testsupport::Ended;
using testsupport::requestHead;
using testsupport::runUntil;
using testsupport::ScriptedClient;
using testsupport::ScriptedConn;
using namespace std::chrono_literals;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

bool succeeded(const Ended& ended) {
  return ended.Calls == 1 && ended.Outcome && *ended.Outcome && (*ended.Outcome)->Status == 200;
}

// A kept connection whose peer closed, with its answer or later while idle, is never written to
// again: the next request, whatever its method, goes out once on a new connection.
TEST(Pool, AConnectionThePeerClosedIsNotUsedAgain) {
  for (const bool with_answer : {true, false}) {
    for (const std::string method : {"GET", "POST"}) {
      ScriptedClient client;
      const std::string first = requestHead("GET", "/bye");
      client.Connector
          .then([&](ScriptedConn& c) {
            c.answerAfter(first.size(), {kOk}, with_answer).thenStayOpen();
          })
          .then([&](ScriptedConn& c) {
            c.answerAfter(requestHead(method, "/after", 4).size() + 4, {kOk}).thenStayOpen();
          });
      EXPECT_TRUE(succeeded(client.exchange("GET", "/bye")));
      if (!with_answer) {
        ASSERT_NE(client.Connector.conn(0), nullptr);
        EXPECT_FALSE(client.Connector.conn(0)->peerClosed());
        client.Connector.conn(0)->close();
      }
      EXPECT_TRUE(runUntil(client.Loop, [&] { return client.Connector.Records[0]->Closed; }));
      EXPECT_EQ(client.Http->openConnections(), 0U);

      EXPECT_TRUE(succeeded(client.exchange(method, "/after", "body")));
      EXPECT_EQ(client.Connector.Records[0]->Written, first);
      ASSERT_EQ(client.Connector.Requests.size(), 2U);
      EXPECT_EQ(client.Connector.Records[1]->Written, requestHead(method, "/after", 4) + "body");
    }
  }
}

// A request waiting for the only connection gets a new one when the answer on it came with the
// peer's close, and goes out once.
TEST(Pool, ARequestWaitingForAConnectionThatClosedWithItsAnswerGetsANewOne) {
  ClientOptions options;
  options.EagerConnections = 1;  // the second request waits for the first's connection
  options.StallBeforeMore = 20s;
  ScriptedClient client(options);
  const std::string first = requestHead("GET", "/first");
  const std::string second = requestHead("POST", "/second", 4) + "body";
  client.Connector.then([&](ScriptedConn& c) { c.thenStayOpen(); }).then([&](ScriptedConn& c) {
    c.answerAfter(second.size(), {kOk}).thenStayOpen();
  });
  const auto one = client.send("GET", "/first");
  EXPECT_TRUE(runUntil(client.Loop, [&] {
    return client.Connector.Records.size() == 1 && client.Connector.Records[0]->Written == first;
  }));
  const auto two = client.send("POST", "/second", "body");
  client.settle();
  EXPECT_EQ(client.Connector.Requests.size(), 1U);  // the second waits
  ScriptedConn* busy = client.Connector.conn(0);
  ASSERT_NE(busy, nullptr);
  busy->push(kOk);
  busy->close();
  EXPECT_TRUE(runUntil(client.Loop, [&] { return one->Calls > 0 && two->Calls > 0; }));
  client.settle();
  EXPECT_TRUE(succeeded(*one));
  EXPECT_TRUE(succeeded(*two));
  ASSERT_EQ(client.Connector.Records.size(), 2U);
  EXPECT_EQ(client.Connector.Records[0]->Written, first);
  EXPECT_EQ(client.Connector.Records[1]->Written, second);
}

// Fifty requests at once, each on its own connection; once they are over, the surplus beyond
// two idle connections is closed and the two kept serve what follows.
TEST(Pool, KeepsAtMostTwoIdleConnectionsPerDestination) {
  ScriptedClient client;
  const std::size_t size = requestHead("GET", "/").size();
  for (int i = 0; i < 50; ++i) {
    client.Connector.then([&](ScriptedConn& c) {
      for (std::size_t k = 1; k <= 4; ++k) c.answerAfter(k * size, {kOk});
      c.thenStayOpen();
    });
  }
  std::vector<std::shared_ptr<Ended>> burst;
  burst.reserve(50);
  for (int i = 0; i < 50; ++i) burst.push_back(client.send("GET", "/"));
  EXPECT_TRUE(runUntil(client.Loop, [&] {
    return std::ranges::all_of(burst, [](const auto& e) { return e->Calls > 0; });
  }));
  for (const auto& e : burst) EXPECT_TRUE(succeeded(*e));
  EXPECT_EQ(client.Connector.Requests.size(), 50U);
  EXPECT_TRUE(runUntil(
      client.Loop, [&] { return client.Connector.open() <= 2; }, 3s));
  EXPECT_EQ(client.Connector.open(), 2U);
  EXPECT_EQ(client.Http->openConnections(), 2U);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(succeeded(client.exchange("GET", "/")));
  EXPECT_EQ(client.Connector.Requests.size(), 50U);
}

TEST(Pool, ClosesConnectionsIdleForTheIdleTimeout) {
  ClientOptions options;
  options.IdleTimeout = 1s;
  ScriptedClient client(options);
  client.Connector.then(
      [](ScriptedConn& c) { c.answerAfter(requestHead("GET", "/").size(), {kOk}).thenStayOpen(); });
  const auto start = loop::Clock::now();
  EXPECT_TRUE(succeeded(client.exchange("GET", "/")));
  EXPECT_EQ(client.Connector.open(), 1U);
  EXPECT_TRUE(runUntil(
      client.Loop, [&] { return client.Connector.open() == 0; }, 5s));
  EXPECT_GE(loop::Clock::now() - start, 1s);
  EXPECT_EQ(client.Http->openConnections(), 0U);
}

// Requests never wait for one another: a burst to a target that answers nothing is on the wire
// at once, each on its connection, and the client's end ends each of them once. The bound is on
// connections being opened, not on those in use: opened one at a time, all are on the wire too.
TEST(Pool, ABurstIsOnTheWireAtOnce) {
  for (const std::size_t opening : {std::size_t{64}, std::size_t{1}}) {
    ClientOptions options;
    options.MaxOpeningPerDestination = opening;
    ScriptedClient client(options);
    const std::size_t count = opening == 1 ? 20 : 256;
    std::vector<std::shared_ptr<Ended>> burst;
    burst.reserve(count);
    for (std::size_t i = 0; i < count; ++i) burst.push_back(client.send("GET", "/"));
    const auto on_the_wire = [&] {
      std::size_t n = 0;
      for (const auto& r : client.Connector.Records) n += r->Written == requestHead("GET", "/");
      return n == count;
    };
    EXPECT_TRUE(runUntil(client.Loop, on_the_wire)) << opening;
    EXPECT_EQ(client.Connector.Requests.size(), count);
    client.Http.reset();
    for (const auto& e : burst) {
      ASSERT_EQ(e->Calls, 1);
      ASSERT_FALSE(*e->Outcome);
      EXPECT_EQ(e->Outcome->error().Text, "Get \"http://t.test/\": http: client closed");
    }
  }
}

// A connection reused at once costs no look at it; one idle for a second is looked at once
// before it carries the next request.
TEST(Pool, LooksAtAConnectionIdleForASecondOnceBeforeReuse) {
  ScriptedClient client;
  const std::size_t size = requestHead("GET", "/").size();
  client.Connector.then([&](ScriptedConn& c) {
    for (std::size_t k = 1; k <= 3; ++k) c.answerAfter(k * size, {kOk});
    c.thenStayOpen();
  });
  EXPECT_TRUE(succeeded(client.exchange("GET", "/")));
  EXPECT_TRUE(succeeded(client.exchange("GET", "/")));
  EXPECT_EQ(client.Connector.Records[0]->Peeks, 0);
  runUntil(
      client.Loop, [] { return false; }, 1100ms);
  EXPECT_TRUE(succeeded(client.exchange("GET", "/")));
  EXPECT_EQ(client.Connector.Records[0]->Peeks, 1);
  EXPECT_EQ(client.Connector.Requests.size(), 1U);
}

}  // namespace
}  // namespace larkspur::http
