// The HTTP/2 client core against the in-memory peer, the bytes handed across by the test; then
// the session driver on the event loop over an in-memory connection that the peer answers on.
#include "http/h2_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "http/exchange.h"
#include "http/h2_core.h"
#include "http/pool.h"
#include "loop/event_loop.h"
#include "net/dialer.h"
#include "support/h2_peer.h"
#include "support/scripted_conn.h"

namespace larkspur::http {
namespace {

// Keeps what one stream reported and checks the order: head, data, then done or error, and
// nothing after the end or once the test has cancelled the stream.
struct Recorder final : H2Listener {
  // Zero doubles as "no head yet": onH2Head() expects it, while onH2Data() and onH2Done() expect
  // anything else.
  int Status = 0;
  HeaderFields Fields;
  std::string Body;
  bool Done = false;
  std::optional<Error> Err;
  bool Retryable = false;
  bool Cancelled = false;  // set by the test when it cancels the stream
  // These hooks run after the event has been stored, so a hook that submits, cancels or closes
  // from inside the callback already sees the recorder's new state. An empty hook is skipped.
  std::function<void()> OnHead;
  std::function<void()> OnData;
  std::function<void()> OnEnd;

  // Both outcomes count as an end. The four callbacks check this together with Cancelled, so a
  // report after the end fails the test at the moment it comes.
  bool ended() const { return Done || Err.has_value(); }
  void onH2Head(int status, HeaderFields fields) override {
    EXPECT_FALSE(ended() || Cancelled);
    EXPECT_EQ(Status, 0) << "a second head";
    Status = status;
    Fields = std::move(fields);
    if (OnHead) OnHead();
  }
  void onH2Data(std::string_view bytes) override {
    EXPECT_FALSE(ended() || Cancelled);
    EXPECT_NE(Status, 0) << "data before the head";
    Body.append(bytes);
    if (OnData) OnData();
  }
  void onH2Done() override {
    EXPECT_FALSE(ended() || Cancelled);
    EXPECT_NE(Status, 0) << "done without a head";
    Done = true;
    if (OnEnd) OnEnd();
  }
  // No check on Status here, unlike in onH2Done(): an error may come before the head or after it.
  // A close from inside OnHead, for one, leaves Status at 200 and then sets Err.
  void onH2Error(Error error, bool retryable) override {
    EXPECT_FALSE(ended() || Cancelled) << error.Text;
    Err = std::move(error);
    Retryable = retryable;
    if (OnEnd) OnEnd();
  }
};

using testsupport::H2Peer;

// Hands bytes both ways until neither side has more to say.
void exchange(H2Core& client, H2Peer& server) {
  for (int round = 0; round < 100000; ++round) {
    std::string up;
    client.produce(up, std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(server.receive(up));
    const std::string down = server.produce();
    auto received = client.receive(down);
    ASSERT_TRUE(received) << received.error().Text;
    if (up.empty() && down.empty()) return;
  }
  FAIL() << "the two sides never went quiet";
}

// Body is passed on as a view, so the caller's string must outlive the stream. Tests with a large
// body keep it in a named variable for this reason.
H2Request request(std::string method, HeaderFields fields = {}, std::string_view body = {}) {
  return H2Request{.Method = std::move(method),
                   .Scheme = "https",
                   .Authority = "localhost:8443",
                   .Path = "/hook?a=1",
                   .Fields = std::move(fields),
                   .Body = body};
}

// Gives 0 when the core refuses, an id that no request stream can have. The failure is recorded
// but the test goes on.
std::int32_t submit(H2Core& core, const H2Request& req, Recorder& rec) {
  auto id = core.submit(req, &rec);
  EXPECT_TRUE(id) << id.error().Text;
  return id ? *id : 0;
}

TEST(H2Core, RequestsArriveAsGivenAndResponsesComeBackWhole) {
  const HeaderFields fields = {{"content-type", "application/json"},
                               {"trailer", "x-t"},
                               {"x-dup", "one"},
                               {"a-empty", ""},
                               {"x-dup", "two"}};
  struct Case {
    const char* Method;
    std::string Body;
  };
  const std::vector<Case> cases = {
      {"GET", ""},
      {"POST", "{\"a\":1}"},
      {"PUT", std::string(std::size_t{200} * 1024, 'b')},  // beyond the server's first window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method);
    H2Core core;
    H2Peer server;
    server.OnRequest = [&](std::int32_t id) {
      server.respond(id, {.Status = 201,
                          .Fields = {{"x-answer", "1"}, {"content-type", "text/plain"}},
                          .Body = "done",
                          .Informational = true,
                          .Trailers = false,
                          .Hold = false});
    };
    Recorder rec;
    const std::int32_t id = submit(core, request(c.Method, fields, c.Body), rec);
    EXPECT_EQ(core.activeStreams(), 1U);
    exchange(core, server);

    const H2Peer::Request& seen = server.Requests[id];
    HeaderFields expected = {{":method", c.Method},
                             {":scheme", "https"},
                             {":authority", "localhost:8443"},
                             {":path", "/hook?a=1"}};
    expected.insert(expected.end(), fields.begin(), fields.end());
    EXPECT_EQ(seen.Fields, expected);
    EXPECT_TRUE(seen.Ended);
    EXPECT_EQ(seen.Body, c.Body);
    if (c.Body.empty()) {
      EXPECT_EQ(seen.DataFrames, 0U);
    }

    EXPECT_TRUE(rec.Done) << (rec.Err ? rec.Err->Text : "");
    EXPECT_EQ(rec.Status, 201);
    EXPECT_EQ(rec.Fields, (HeaderFields{{"x-answer", "1"}, {"content-type", "text/plain"}}));
    EXPECT_EQ(rec.Body, "done");
    EXPECT_EQ(core.activeStreams(), 0U);
    EXPECT_TRUE(core.takeRoomChanged());
    EXPECT_FALSE(core.takeRoomChanged());
    EXPECT_TRUE(core.acceptsStreams());
    EXPECT_FALSE(core.finished());
  }
}

TEST(H2Core, ALargeBodyFlowsThroughSmallWindowsAndTrailersEndIt) {
  H2Core core(H2Options{.StreamWindow = 65535, .ConnectionWindow = 65535});
  H2Peer server;
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  server.OnRequest = [&](std::int32_t id) {
    server.respond(id, {.Status = 200,
                        .Fields = {},
                        .Body = body,
                        .Informational = false,
                        .Trailers = true,
                        .Hold = false});
  };
  Recorder rec;
  submit(core, request("GET"), rec);
  exchange(core, server);
  EXPECT_TRUE(rec.Done) << (rec.Err ? rec.Err->Text : "");
  EXPECT_TRUE(rec.Fields.empty());  // the trailer block is not a head
  EXPECT_EQ(rec.Body.size(), body.size());
  EXPECT_TRUE(rec.Body == body);
}

TEST(H2Core, AResetOrMalformedResponseFailsOnlyItsStream) {
  using Act = std::function<void(H2Peer&, std::int32_t)>;
  const auto reset = [](std::uint32_t code) -> Act {
    return [code](H2Peer& server, std::int32_t id) { server.reset(id, code); };
  };
  const auto answer = [](int status, const HeaderFields& fields, const std::string& body) -> Act {
    return [=](H2Peer& server, std::int32_t id) {
      server.respond(id, {.Status = status,
                          .Fields = fields,
                          .Body = body,
                          .Informational = false,
                          .Trailers = false,
                          .Hold = false});
    };
  };
  struct Case {
    const char* Name;
    Act Server;
    const char* Text;
    bool Retryable;
  };
  const std::vector<Case> cases = {
      {"refused", reset(NGHTTP2_REFUSED_STREAM), "http2: stream reset by server: REFUSED_STREAM",
       true},
      {"internal", reset(NGHTTP2_INTERNAL_ERROR), "http2: stream reset by server: INTERNAL_ERROR",
       false},
      {"cancel", reset(NGHTTP2_CANCEL), "http2: stream reset by server: CANCEL", false},
      {"status 000", answer(0, {}, ""), "http2: invalid response status", false},
      {"short body", answer(200, {{"content-length", "10"}}, "abc"),
       "http2: stream error: PROTOCOL_ERROR", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    H2Core core;
    H2Peer server;
    server.OnRequest = [&](std::int32_t id) { c.Server(server, id); };
    Recorder rec;
    submit(core, request("POST", {}, "x"), rec);
    exchange(core, server);
    ASSERT_TRUE(rec.Err);
    EXPECT_EQ(rec.Err->Text, c.Text);
    EXPECT_EQ(rec.Retryable, c.Retryable);
    EXPECT_TRUE(core.takeRoomChanged());
    // The connection itself goes on.
    EXPECT_TRUE(core.acceptsStreams());
    Recorder next;
    server.OnRequest = nullptr;
    submit(core, request("GET"), next);
    exchange(core, server);
    EXPECT_TRUE(next.Done);
  }
}

TEST(H2Core, GoawayRefusesStreamsAboveItsLastIdAndLetsTheRestFinish) {
  H2Core core;
  H2Peer server;
  server.OnRequest = [&](std::int32_t id) {
    if (server.Requests.size() < 2) return;  // wait until both are in
    server.goAway(id - 2);
    server.respond(id - 2, "first");
  };
  Recorder first;
  Recorder second;
  submit(core, request("GET"), first);
  submit(core, request("GET"), second);
  exchange(core, server);

  EXPECT_TRUE(first.Done);
  EXPECT_EQ(first.Body, "first");
  ASSERT_TRUE(second.Err);
  EXPECT_TRUE(second.Retryable);
  EXPECT_EQ(second.Err->Text, "http2: server sent GOAWAY (NO_ERROR) before processing the request");
  EXPECT_TRUE(core.goawayReceived());
  EXPECT_FALSE(core.acceptsStreams());
  Recorder late;
  EXPECT_FALSE(core.submit(request("GET"), &late));
  EXPECT_TRUE(core.finished());
  EXPECT_FALSE(core.connectionError());
}

// Until the server's first SETTINGS frame, one stream; from then on the server's limit.
TEST(H2Core, TheServersConcurrencyLimitBoundsAcceptsStreams) {
  H2Core core;
  H2Peer server(
      {.Settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 2}}, .HoldSettings = false});
  std::vector<std::int32_t> held;
  server.OnRequest = [&](std::int32_t id) { held.push_back(id); };
  EXPECT_TRUE(core.acceptsStreams());
  EXPECT_EQ(core.streamLimit(), std::nullopt);
  Recorder a;
  Recorder b;
  Recorder c;
  submit(core, request("GET"), a);
  EXPECT_FALSE(core.acceptsStreams());
  exchange(core, server);  // the server's settings arrive
  EXPECT_TRUE(core.takeRoomChanged());
  EXPECT_EQ(core.streamLimit(), 2U);
  EXPECT_TRUE(core.acceptsStreams());
  ASSERT_EQ(held.size(), 1U);
  submit(core, request("GET"), b);
  EXPECT_FALSE(core.acceptsStreams());
  // Submitted regardless, a third waits for a free slot before it goes out.
  submit(core, request("GET"), c);
  exchange(core, server);
  ASSERT_EQ(held.size(), 2U);

  server.respond(held[0], "");
  exchange(core, server);
  EXPECT_TRUE(a.Done);
  EXPECT_TRUE(core.takeRoomChanged());
  ASSERT_EQ(held.size(), 3U);  // the third went out once the first ended
  EXPECT_FALSE(core.acceptsStreams());
  server.respond(held[1], "");
  exchange(core, server);
  EXPECT_TRUE(b.Done);
  EXPECT_TRUE(core.acceptsStreams());
  EXPECT_FALSE(c.ended());
}

TEST(H2Core, AStreamCancelledWhileQueuedNeverGoesOut) {
  H2Core core;
  H2Peer server(
      {.Settings = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}}, .HoldSettings = false});
  std::vector<std::int32_t> held;
  server.OnRequest = [&](std::int32_t id) { held.push_back(id); };
  exchange(core, server);  // the server's settings arrive
  Recorder first;
  Recorder queued;
  Recorder last;
  submit(core, request("GET"), first);
  const std::int32_t cancelled = submit(core, request("GET"), queued);
  submit(core, request("GET"), last);
  queued.Cancelled = true;
  EXPECT_TRUE(core.cancel(&queued));
  EXPECT_FALSE(core.cancel(&queued));
  EXPECT_TRUE(core.takeRoomChanged());
  EXPECT_EQ(core.activeStreams(), 2U);
  exchange(core, server);
  ASSERT_EQ(held.size(), 1U);
  server.respond(held[0], "");
  exchange(core, server);
  EXPECT_TRUE(first.Done);
  ASSERT_EQ(held.size(), 2U);  // the stream after the cancelled one took the free slot
  server.respond(held[1], "last");
  exchange(core, server);
  EXPECT_TRUE(last.Done);
  EXPECT_EQ(last.Body, "last");
  EXPECT_FALSE(server.Requests.contains(cancelled));
  EXPECT_FALSE(queued.ended());
  EXPECT_EQ(core.activeStreams(), 0U);
}

TEST(H2Core, TheConnectionsEndFailsEveryStreamRetryableWhenNothingWentOut) {
  H2Core core;
  H2Peer server;
  server.OnRequest = [](std::int32_t) {};  // never answers
  Recorder sent;
  Recorder unsent;
  submit(core, request("GET"), sent);
  exchange(core, server);
  submit(core, request("GET"), unsent);
  core.fail(Error{"read tcp: connection reset by peer"});
  for (Recorder* rec : {&sent, &unsent}) {
    ASSERT_TRUE(rec->Err);
    EXPECT_EQ(rec->Err->Text, "read tcp: connection reset by peer");
  }
  EXPECT_FALSE(sent.Retryable);
  EXPECT_TRUE(unsent.Retryable);
  EXPECT_EQ(core.activeStreams(), 0U);
  EXPECT_FALSE(core.acceptsStreams());
  EXPECT_TRUE(core.finished());
}

// Stream ids are never reused: once they have run out, the connection takes no new streams
// (so the pool dials another), says GOAWAY and ends when the streams under way have finished.
TEST(H2Core, OnceTheStreamIdsRunOutTheConnectionGoesAwayAndItsStreamsFinish) {
  H2Core core(H2Options{.FirstStreamId = std::numeric_limits<std::int32_t>::max() - 2});
  H2Peer server;
  std::vector<std::int32_t> held;
  server.OnRequest = [&](std::int32_t id) { held.push_back(id); };
  Recorder a;
  Recorder b;
  submit(core, request("GET"), a);
  exchange(core, server);  // the server's settings arrive
  submit(core, request("GET"), b);
  exchange(core, server);
  ASSERT_EQ(held, (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::max() - 2,
                                             std::numeric_limits<std::int32_t>::max()}));
  (void)core.takeRoomChanged();
  EXPECT_TRUE(core.acceptsStreams());

  Recorder late;
  auto refused = core.submit(request("GET"), &late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text, "http2: request not sent: No more Stream ID available");
  EXPECT_FALSE(core.acceptsStreams());
  EXPECT_EQ(core.streamLimit(), 0U);
  EXPECT_TRUE(core.takeRoomChanged());
  EXPECT_FALSE(core.submit(request("GET"), &late));

  exchange(core, server);
  EXPECT_FALSE(core.finished());
  for (const std::int32_t id : held) server.respond(id, "ok");
  exchange(core, server);
  EXPECT_TRUE(a.Done);
  EXPECT_TRUE(b.Done);
  EXPECT_TRUE(core.finished());
  EXPECT_FALSE(core.connectionError());
  EXPECT_TRUE(server.finished());  // our GOAWAY reached it
}

TEST(H2Core, BytesThatAreNotHttp2EndTheConnectionWithAnError) {
  H2Core core;
  Recorder rec;
  submit(core, request("GET"), rec);
  std::string out;
  core.produce(out, 1 << 20);
  // Bytes that break the protocol do not make receive() fail. The core queues a GOAWAY instead,
  // and the reason can be read from connectionError() after produce() has sent it.
  auto received = core.receive("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(received) << received.error().Text;
  out.clear();
  core.produce(out, 1 << 20);  // our GOAWAY
  ASSERT_TRUE(core.connectionError());
  EXPECT_TRUE(core.connectionError()->Text.starts_with("http2: connection error: PROTOCOL_ERROR"))
      << core.connectionError()->Text;
  EXPECT_TRUE(core.finished());
  EXPECT_FALSE(core.acceptsStreams());
  EXPECT_FALSE(rec.ended());  // the driver reports the error to the streams
}

TEST(H2Core, TensOfThousandsOfFieldsArriveInOrder) {
  H2Core core;
  H2Peer server;
  HeaderFields fields;
  for (int i = 0; i < 30000; ++i) {
    fields.push_back({"x-field-" + std::to_string(i % 1000), "value-" + std::to_string(i)});
  }
  Recorder rec;
  const std::int32_t id = submit(core, request("GET", fields), rec);
  exchange(core, server);
  EXPECT_TRUE(rec.Done) << (rec.Err ? rec.Err->Text : "");
  const HeaderFields& seen = server.Requests[id].Fields;
  ASSERT_EQ(seen.size(), fields.size() + 4);
  EXPECT_TRUE(std::equal(fields.begin(), fields.end(), seen.begin() + 4));
}

// Owns the session under test the way the engine will: it deletes it when told it is closed.
struct Owner final : H2Owner {
  std::unique_ptr<H2Session> Session;
  std::function<void(H2Session&)> OnAvailable;
  std::function<void(H2Session&)> OnClosed;
  int Available = 0;
  bool Closed = false;

  void onH2Available(H2Session& session) override {
    ++Available;
    if (OnAvailable) OnAvailable(session);
  }
  void onH2Closed(H2Session& session) override {
    EXPECT_EQ(&session, Session.get());
    EXPECT_FALSE(Closed);
    Closed = true;
    // Runs while Session is still set, so a test's hook can query the session one last time.
    if (OnClosed) OnClosed(session);
    Session.reset();
  }
};

// The session under test over an in-memory connection that the peer answers on.
struct Fixture {
  loop::EventLoop Loop;
  H2Peer Server;
  testsupport::ScriptedConn* Conn = nullptr;  // owned by the session
  std::shared_ptr<const testsupport::ConnRecord> Record;
  Owner Observer;

  explicit Fixture(H2Peer::Options peer = {}, const H2Options& options = {}, H2Peer::Pace pace = {})
      : Server(std::move(peer)) {
    auto conn = std::make_unique<testsupport::ScriptedConn>(&Loop);
    conn->thenStayOpen();
    Conn = conn.get();
    Record = conn->record();
    Server.attach(*conn, pace);
    Observer.Session = std::make_unique<H2Session>(Loop, std::move(conn), Observer, options);
  }
  // Runs the loop until the session is closed, for at most a few seconds.
  void runUntilClosed() {
    const auto guard =
        Loop.schedule(loop::Clock::now() + std::chrono::seconds(10), [this] { Loop.stop(); });
    auto closed = std::move(Observer.OnClosed);
    Observer.OnClosed = [this, closed](H2Session& session) {
      if (closed) closed(session);
      Loop.stop();
    };
    Loop.run();
    Loop.cancel(guard);
    EXPECT_TRUE(Observer.Closed);
    EXPECT_TRUE(Record->ShutDown);
  }
};

TEST(H2Session, RequestsCompleteAndCloseEndsTheSession) {
  Fixture f;
  f.Server.OnRequest = [&](std::int32_t id) {
    f.Server.respond(id, std::to_string(f.Server.Requests[id].Body.size()));
  };
  // Large enough, with windows wide enough, that the connection refuses part of it and writing
  // resumes on readiness: the peer takes 64 KiB at a time, a millisecond apart.
  const std::string upload(4 << 20, 'u');
  f.Server.widenWindows(64 << 20);
  f.Conn->acceptOnly(0);
  std::function<void()> read_on = [&] {
    if (f.Observer.Session == nullptr) return;
    f.Conn->acceptMore(std::size_t{64} * 1024);
    f.Loop.schedule(f.Loop.now() + std::chrono::milliseconds(1), read_on);
  };
  read_on();
  Recorder get;
  Recorder post;
  Recorder chained;
  f.Observer.Session->submit(request("GET"), &get);
  f.Observer.Session->submit(request("POST", {}, upload), &post);
  EXPECT_EQ(f.Observer.Session->activeStreams(), 2U);
  // A listener may start the next request from inside its own end.
  get.OnEnd = [&] { f.Observer.Session->submit(request("GET"), &chained); };
  f.Observer.OnAvailable = [&](H2Session& session) {
    if (session.activeStreams() == 0) session.close();
  };
  f.runUntilClosed();

  EXPECT_TRUE(get.Done) << (get.Err ? get.Err->Text : "");
  EXPECT_EQ(get.Body, "0");
  EXPECT_TRUE(post.Done) << (post.Err ? post.Err->Text : "");
  EXPECT_EQ(post.Body, std::to_string(upload.size()));
  EXPECT_TRUE(chained.Done) << (chained.Err ? chained.Err->Text : "");
  EXPECT_GE(f.Observer.Available, 1);
  EXPECT_EQ(f.Observer.Session, nullptr);
}

// A stream given up from a timer or from inside its own data: the server sees RST_STREAM
// (CANCEL), the listener hears nothing more, and the session carries the other streams on.
enum class CancelFrom { Timer, DataCallback };

void cancelOneStreamOfThree(CancelFrom from) {
  Fixture f;
  H2Session& session = *f.Observer.Session;
  // The other requests are answered only once the cancel has reached the server.
  std::vector<std::int32_t> waiting;
  bool reset_seen = false;
  f.Server.OnRequest = [&](std::int32_t id) {
    if (f.Server.Requests[id].path() == "/hold") {
      f.Server.respond(id, {.Status = 200,
                            .Fields = {},
                            .Body = "part",
                            .Informational = false,
                            .Trailers = false,
                            .Hold = true});
    } else if (reset_seen) {
      f.Server.respond(id, "after");
    } else {
      waiting.push_back(id);
    }
  };
  f.Server.OnReset = [&](std::int32_t) {
    reset_seen = true;
    for (const std::int32_t id : waiting) f.Server.respond(id, "after");
  };
  Recorder held;
  Recorder other;
  Recorder later;
  H2Request hold = request("GET");
  hold.Path = "/hold";
  const auto cancel = [&] {
    held.Cancelled = true;
    session.cancel(&held);
    session.cancel(&held);  // once gone, the listener is unknown
    session.submit(request("GET"), &later);
  };
  if (from == CancelFrom::DataCallback) {
    held.OnData = cancel;
  } else {
    held.OnData = [&, scheduled = false]() mutable {
      if (!std::exchange(scheduled, true)) {
        f.Loop.schedule(f.Loop.now() + std::chrono::milliseconds(20), cancel);
      }
    };
  }
  session.submit(hold, &held);
  session.submit(request("GET"), &other);
  const auto close_when_done = [&] {
    if (!other.ended() || !later.ended()) return;
    EXPECT_EQ(session.activeStreams(), 0U);
    session.close();
  };
  other.OnEnd = close_when_done;
  later.OnEnd = close_when_done;
  f.runUntilClosed();

  EXPECT_EQ(held.Status, 200);
  EXPECT_EQ(held.Body, "part");
  EXPECT_FALSE(held.ended());
  for (Recorder* rec : {&other, &later}) {
    EXPECT_TRUE(rec->Done) << (rec->Err ? rec->Err->Text : "");
    EXPECT_EQ(rec->Body, "after");
  }
  std::optional<std::uint32_t> reset;
  for (const auto& [id, seen] : f.Server.Requests) {
    if (seen.path() == "/hold") {
      reset = seen.Reset;
    } else {
      EXPECT_FALSE(seen.Reset);
    }
  }
  EXPECT_EQ(reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
}

TEST(H2Session, ACancelledStreamIsResetWhileTheOthersGoOn) {
  for (const CancelFrom from : {CancelFrom::Timer, CancelFrom::DataCallback}) {
    SCOPED_TRACE(from == CancelFrom::Timer ? "timer" : "data callback");
    cancelOneStreamOfThree(from);
  }
}

TEST(H2Session, TheServerGoingAwayMidStreamFailsEveryStreamBeforeTheSessionCloses) {
  Fixture f;
  f.Server.OnRequest = [&](std::int32_t) {
    if (f.Server.Requests.size() == 2) f.Server.close();
  };
  Recorder a;
  Recorder b;
  f.Observer.Session->submit(request("GET"), &a);
  f.Observer.Session->submit(request("GET"), &b);
  f.Observer.OnClosed = [&](H2Session& session) {
    EXPECT_TRUE(a.Err && b.Err) << "every stream hears of the end first";
    EXPECT_FALSE(session.acceptsStreams());
    EXPECT_EQ(session.activeStreams(), 0U);
  };
  f.runUntilClosed();
  for (Recorder* rec : {&a, &b}) {
    ASSERT_TRUE(rec->Err);
    EXPECT_EQ(rec->Err->Text, "http2: server closed the connection");
    EXPECT_FALSE(rec->Retryable);
  }
}

TEST(H2Session, ACloseFromInsideAStreamCallbackEndsTheStreamAtOnce) {
  Fixture f;
  Recorder rec;
  f.Observer.Session->submit(request("GET"), &rec);
  rec.OnHead = [&] {
    f.Observer.Session->close();
    EXPECT_FALSE(f.Observer.Session->acceptsStreams());
  };
  f.runUntilClosed();
  EXPECT_EQ(rec.Status, 200);
  ASSERT_TRUE(rec.Err);
  EXPECT_EQ(rec.Err->Text, "http2: connection closed by client");
  EXPECT_FALSE(rec.Retryable);
}

TEST(H2Session, ARequestOfferedToAClosedSessionIsRefusedAsNeverProcessed) {
  Fixture f;
  f.Observer.Session->close();
  EXPECT_FALSE(f.Observer.Session->acceptsStreams());
  Recorder late;
  Recorder withdrawn;
  f.Observer.Session->submit(request("GET"), &late);
  f.Observer.Session->submit(request("GET"), &withdrawn);
  withdrawn.Cancelled = true;
  f.Observer.Session->cancel(&withdrawn);  // the refusal is not delivered either
  f.runUntilClosed();
  ASSERT_TRUE(late.Err);
  EXPECT_TRUE(late.Retryable);
  EXPECT_FALSE(withdrawn.ended());
}

// An exchange whose request the session refused, ended (as the client's end does) before the
// refusal came through, hears nothing more of it: ending the exchange withdraws the refusal, so
// no report reaches the freed exchange.
TEST(H2Session, ARefusalIsWithdrawnWhenItsExchangeEnds) {
  Fixture f;
  net::Dialer dialer(f.Loop);
  Pool pool(f.Loop, dialer, PoolOptions{});
  const ClientOptions options;
  EngineContext engine{options, pool};
  auto request = newRequest("GET", "https://example.test/", "");
  ASSERT_TRUE(request);
  std::vector<std::string> outcomes;
  auto* exchange = new Exchange(
      engine, std::move(*request), SendOptions{},
      [&outcomes](Result<Response> r) { outcomes.push_back(r ? "response" : r.error().Text); });
  f.Observer.Session->close();  // so the next request is refused
  exchange->onH2(*f.Observer.Session);
  exchange->abandon(Error{"http: client closed"});
  f.runUntilClosed();
  EXPECT_EQ(outcomes,
            std::vector<std::string>{R"(Get "https://example.test/": http: client closed)"});
}

// A session out of stream ids refuses the next request as never processed and says at once that
// it takes no more, so that the request goes to another session instead of back to this one;
// it closes by itself once its last stream has ended.
TEST(H2Session, ASessionOutOfStreamIdsTakesNoMoreAndClosesOnceDrained) {
  Fixture f({}, H2Options{.FirstStreamId = std::numeric_limits<std::int32_t>::max()});
  H2Session& session = *f.Observer.Session;
  Recorder last;
  Recorder refused;
  session.submit(request("GET"), &last);
  session.submit(request("GET"), &refused);
  EXPECT_FALSE(session.acceptsStreams());
  EXPECT_EQ(session.streamLimit(), 0U);
  f.runUntilClosed();
  EXPECT_TRUE(last.Done) << (last.Err ? last.Err->Text : "");
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(refused.Retryable);
  EXPECT_EQ(refused.Err->Text, "http2: request not sent: No more Stream ID available");
  EXPECT_GE(f.Observer.Available, 1);
  EXPECT_EQ(f.Server.Requests.size(), 1U);
}

// One run of the failure loop below: the `n`-th read (or write) fails with `broken`. Every
// stream ends once, answered or with exactly that error, and the session closes and lets its
// connection go. True when the run reached that call.
bool twoStreamsWithAFailure(bool reads, int n, const Error& broken) {
  // Small pieces both ways, so that the two streams take many calls.
  Fixture f({}, {}, H2Peer::Pace{.OutputPiece = 16, .InputPiece = 8});
  if (reads) {
    f.Conn->failRead(n, broken);
  } else {
    f.Conn->failWrite(n, broken);
  }
  Recorder get;
  Recorder post;
  f.Observer.Session->submit(request("GET"), &get);
  f.Observer.Session->submit(request("POST", {}, "body"), &post);
  // Closed from the loop, not from a stream's callback, so that its GOAWAY is written.
  const auto close_when_done = [&] {
    if (!get.ended() || !post.ended()) return;
    f.Loop.defer([&] {
      if (f.Observer.Session != nullptr) f.Observer.Session->close();
    });
  };
  get.OnEnd = close_when_done;
  post.OnEnd = close_when_done;
  f.runUntilClosed();
  for (Recorder* rec : {&get, &post}) {
    EXPECT_TRUE(rec->ended());
    EXPECT_EQ(rec->Err ? rec->Err->Text : rec->Body, rec->Err ? broken.Text : "ok");
  }
  EXPECT_TRUE(f.Record->Closed);
  return (reads ? f.Record->Reads : f.Record->WriteCalls) >= n;
}

// Each read, then each write, of a session carrying two streams fails in turn, until a run ends
// without reaching the failing call.
TEST(H2Session, AFailureAtAnyReadOrWriteEndsEachStreamOnceWithItsText) {
  const Error broken{"read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer"};
  for (const bool reads : {true, false}) {
    int n = 1;
    for (; n < 200; ++n) {
      SCOPED_TRACE((reads ? "read " : "write ") + std::to_string(n));
      if (!twoStreamsWithAFailure(reads, n, broken)) break;
    }
    EXPECT_LT(n, 200) << "the runs never stopped reaching call n";
    EXPECT_GT(n, 5) << "too few calls for the loop to mean much";
  }
}

}  // namespace
}  // namespace larkspur::http
