#include "http/h1_connection.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scripted_client.h"

namespace larkspur::http {
namespace {

using testsupport::ConnRecord;
using testsupport::Ended;
using testsupport::requestHead;
using testsupport::ScriptedConn;
using World = testsupport::ScriptedClient;
using namespace std::chrono_literals;

enum class Kind { Read, Write };

// The n-th read or write of a connection, counted from the moment it is injected, fails as a
// socket's would.
struct Fault {
  Kind What = Kind::Read;
  int N = 1;
  int Base = 0;  // calls of that kind made before the injection

  void injectInto(ScriptedConn& conn) {
    const ConnRecord& r = *conn.record();
    Base = What == Kind::Read ? r.Reads : r.WriteCalls;
    if (What == Kind::Read) {
      conn.failRead(Base + N, ECONNRESET);
    } else {
      conn.failWrite(Base + N, EPIPE);
    }
  }
  bool reached(const ConnRecord& r) const {
    return (What == Kind::Read ? r.Reads : r.WriteCalls) >= Base + N;
  }
  std::string text() const {
    return What == Kind::Read ? "read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"
                              : "write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe";
  }
};

// The exchange ended once: with the fault's text behind the request's own prefix, with the
// fault's text as the body's error once the head had come, or whole.
void expectEndedOnce(const Ended& ended, const Fault& fault, const std::string& path,
                     const std::string& body) {
  ASSERT_EQ(ended.Calls, 1);
  const Result<Response>& r = *ended.Outcome;
  if (!r) {
    EXPECT_EQ(r.error().Text, "Get \"http://t.test" + path + "\": " + fault.text());
    return;
  }
  EXPECT_EQ(r->Status, 200);
  if (r->BodyError) {
    EXPECT_EQ(r->BodyError->Text, fault.text());
    EXPECT_TRUE(body.starts_with(r->Body)) << r->Body;
  } else {
    EXPECT_EQ(r->Body, body);
  }
}

// Fails the n-th read, then the n-th write, for n = 1, 2, ... of the connection that `run`
// injects the fault into, until a run ends without reaching call n. `run` returns that
// connection's record.
void failEachCall(
    const std::function<std::shared_ptr<const ConnRecord>(World&, Fault&, Ended&)>& run) {
  for (const Kind kind : {Kind::Read, Kind::Write}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 100) << "never ran out of calls";
      Fault fault{kind, n};
      Ended ended;
      bool reached = false;
      {
        World world;
        const auto record = run(world, fault, ended);
        ASSERT_TRUE(record);
        reached = fault.reached(*record);
        // A failed connection is let go; a sound one stays kept for the next request.
        EXPECT_EQ(record->Closed, reached) << "call " << n;
        world.Http.reset();
      }
      if (!reached) {
        ASSERT_TRUE(ended.Outcome);
        EXPECT_TRUE(*ended.Outcome) << ended.Outcome->error().Text;
        break;
      }
    }
  }
}

const std::vector<std::string> kAnswer = {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n\r\n", "ok"};

// A plain answer and a chunked one, over a fresh connection: a failed exchange is not sent
// again.
TEST(H1Connection, AFailingCallEndsTheExchangeOnceWithItsText) {
  const struct {
    std::string path;
    std::vector<std::string> answer;
    std::string body;
  } cases[] = {
      {"/", kAnswer, "ok"},
      {"/c",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", "2\r\nde\r\n",
        "0\r\n\r\n"},
       "abcde"},
  };
  for (const auto& c : cases) {
    failEachCall([&](World& world, Fault& fault, Ended& ended) {
      std::shared_ptr<const ConnRecord> record;
      world.Connector.then([&](ScriptedConn& conn) {
        conn.answerAfter(requestHead("GET", c.path).size(), c.answer).thenStayOpen();
        fault.injectInto(conn);
        record = conn.record();
      });
      ended = world.exchange("GET", c.path);
      expectEndedOnce(ended, fault, c.path, c.body);
      EXPECT_EQ(world.Connector.Requests.size(), 1U);
      return record;
    });
  }
}

// The second request on a kept connection: a failure before the answer began sends it again on
// a new connection (a GET may go twice); one after that ends it as a fresh connection's would.
TEST(H1Connection, AFailureOnAKeptConnectionSendsAgainUntilTheAnswerBegan) {
  failEachCall([](World& world, Fault& fault, Ended& ended) {
    const std::string warm = requestHead("GET", "/warm");
    const std::string again = requestHead("GET", "/again");
    std::shared_ptr<const ConnRecord> record;
    world.Connector
        .then([&](ScriptedConn& c) {
          c.answerAfter(warm.size(), {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"})
              .answerAfter(warm.size() + again.size(), kAnswer)
              .thenStayOpen();
          record = c.record();
        })
        .then([&](ScriptedConn& c) { c.answerAfter(again.size(), kAnswer).thenStayOpen(); });
    const Ended first = world.exchange("GET", "/warm");
    EXPECT_TRUE(first.Outcome && *first.Outcome);
    ScriptedConn* kept = world.Connector.conn(0);
    EXPECT_NE(kept, nullptr);
    if (kept == nullptr) return record;
    fault.injectInto(*kept);
    ended = world.exchange("GET", "/again");
    expectEndedOnce(ended, fault, "/again", "ok");
    EXPECT_EQ(record->Written.substr(0, warm.size()), warm);
    if (world.Connector.Requests.size() == 2) {
      // Sent again: the whole answer came on the new connection, and nothing was received on
      // the kept one.
      EXPECT_EQ(world.Connector.Records[1]->Written, again);
      EXPECT_TRUE(*ended.Outcome && !(*ended.Outcome)->BodyError);
    } else {
      EXPECT_EQ(world.Connector.Requests.size(), 1U);
    }
    return record;
  });
}

// A connection that the peer closes while the answer is awaited: the request goes out again on a
// new connection when the connection was a kept one and sending it twice does no harm, and only
// then.
TEST(H1Connection, SendsAgainOnANewConnectionOnlyWhenThatIsSafe) {
  const struct {
    std::string method;
    std::string header;  // one header line, or none
    bool kept;           // sent on a connection that carried a request before
    bool again;
  } cases[] = {
      {"GET", "", true, true},
      {"", "", true, true},
      {"HEAD", "", true, true},
      {"OPTIONS", "", true, true},
      {"POST", "", true, false},
      {"DELETE", "", true, false},
      {"POST", "Idempotency-Key: k1", true, true},
      {"PATCH", "X-Idempotency-Key: k2", true, true},
      {"GET", "", false, false},
  };
  for (const auto& c : cases) {
    World world;
    const std::string warm = requestHead("GET", "/warm");
    std::shared_ptr<const ConnRecord> first;
    world.Connector
        .then([&](ScriptedConn& conn) {
          const std::size_t before = c.kept ? warm.size() : 0;
          if (c.kept) conn.answerAfter(before, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
          conn.answerAfter(before + 1, {}, true).thenStayOpen();
          first = conn.record();
        })
        .then([&](ScriptedConn& conn) { conn.answerAfter(1, kAnswer).thenStayOpen(); });
    if (c.kept) {
      EXPECT_TRUE(world.exchange("GET", "/warm").Outcome.value_or(fail("none")));
    }
    auto request = newRequest(c.method, "http://t.test/x", "body");
    ASSERT_TRUE(request);
    if (!c.header.empty()) {
      const std::size_t colon = c.header.find(':');
      addHeader(request->Headers, c.header.substr(0, colon), c.header.substr(colon + 2));
    }
    auto ended = std::make_shared<Ended>();
    world.Http->send(std::move(*request), {}, [ended](Result<Response> r) {
      ++ended->Calls;
      ended->Outcome = std::move(r);
    });
    EXPECT_TRUE(testsupport::runUntil(world.Loop, [&] { return ended->Calls > 0; }));
    world.settle();
    const std::string label = c.method + " " + c.header;
    ASSERT_EQ(ended->Calls, 1) << label;
    const std::string sent = first->Written.substr(c.kept ? warm.size() : 0);
    if (c.again) {
      EXPECT_TRUE(*ended->Outcome) << label << ": " << ended->Outcome->error().Text;
      ASSERT_EQ(world.Connector.Records.size(), 2U) << label;
      EXPECT_EQ(world.Connector.Records[1]->Written, sent) << label;
    } else {
      ASSERT_FALSE(*ended->Outcome) << label;
      EXPECT_EQ(ended->Outcome->error().Text,
                operationName(c.method) + " \"http://t.test/x\": EOF");
      EXPECT_EQ(world.Connector.Records.size(), 1U) << label;
    }
  }
}

// The silence limit counts from the last byte received, not over the whole answer: an answer
// that trickles in outlasts it, one that never comes fails at it.
TEST(H1Connection, TheSilenceLimitCountsFromTheLastByte) {
  ClientOptions options;
  options.SilenceLimit = 1s;
  World world(options);
  world.Connector.then([](ScriptedConn& c) { c.thenStayOpen(); });
  world.Connector.then([](ScriptedConn& c) { c.thenStayOpen(); });
  const auto trickling = world.send("GET", "/trickle");
  const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-", "Length: 3\r\n\r\n", "a",
                                           "b", "c"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    world.Loop.schedule(world.Loop.now() + 100ms + 600ms * i, [&world, &pieces, i] {
      if (ScriptedConn* conn = world.Connector.conn(0)) conn->push(pieces[i]);
    });
  }
  EXPECT_TRUE(testsupport::runUntil(
      world.Loop, [&] { return trickling->Calls > 0; }, 10s));
  ASSERT_TRUE(trickling->Outcome && *trickling->Outcome) << trickling->Outcome->error().Text;
  EXPECT_EQ((*trickling->Outcome)->Body, "abc");

  const auto start = loop::Clock::now();
  const Ended silent = world.exchange("GET", "/silent");
  ASSERT_TRUE(silent.Outcome);
  ASSERT_FALSE(*silent.Outcome);
  EXPECT_EQ(silent.Outcome->error().Text,
            "Get \"http://t.test/silent\": http: no byte received for 1s");
  EXPECT_GE(loop::Clock::now() - start, 1s);
}

}  // namespace
}  // namespace larkspur::http
