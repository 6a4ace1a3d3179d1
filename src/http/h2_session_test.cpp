// The HTTP/2 client core against an in-process nghttp2 server session, the bytes handed across
// by the test; then the session driver over a socketpair on the event loop.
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

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/exchange.h"
#include "http/h2_core.h"
#include "http/pool.h"
#include "loop/event_loop.h"
#include "net/conn.h"
#include "net/dialer.h"

namespace larkspur::http {
namespace {

// Keeps what one stream reported and checks the order: head, data, then done or error, and
// nothing after the end or once the test has cancelled the stream.
struct Recorder final : H2Handler {
  int Status = 0;
  HeaderFields Fields;
  std::string Body;
  bool Done = false;
  std::optional<Error> Err;
  bool Retryable = false;
  bool Cancelled = false;  // set by the test when it cancels the stream
  std::function<void()> OnHead;
  std::function<void()> OnData;
  std::function<void()> OnEnd;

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
  void onH2Error(Error error, bool retryable) override {
    EXPECT_FALSE(ended() || Cancelled) << error.Text;
    Err = std::move(error);
    Retryable = retryable;
    if (OnEnd) OnEnd();
  }
};

// A server session in the same process. It records every request and, once one has ended,
// hands its id to OnRequest (which by default answers 200 "ok").
class TestServer {
 public:
  struct Request {
    HeaderFields Fields;  // pseudo-headers included, in arrival order
    std::string Body;
    std::size_t DataFrames = 0;
    bool Ended = false;
    std::optional<std::uint32_t> Reset;  // the code of an RST_STREAM from the client

    std::string path() const {
      for (const auto& [name, value] : Fields) {
        if (name == ":path") return value;
      }
      return "";
    }
  };
  struct Response {
    int Status = 200;
    HeaderFields Fields;
    std::string Body;
    bool Informational = false;  // a 103 head first
    bool Trailers = false;       // a trailer block after the body
    bool Hold = false;           // the stream stays open after the body, with nothing more
  };

  explicit TestServer(std::vector<nghttp2_settings_entry> settings = {}) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
          static_cast<TestServer*>(self)->Requests[frame->hd.stream_id];
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
               std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
               std::uint8_t, void* self) {
          static_cast<TestServer*>(self)->Requests[frame->hd.stream_id].Fields.push_back(
              {std::string(reinterpret_cast<const char*>(name), name_size),
               std::string(reinterpret_cast<const char*>(value), value_size)});
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
               std::size_t size, void* self) {
          static_cast<TestServer*>(self)->Requests[id].Body.append(
              reinterpret_cast<const char*>(data), size);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* self_ptr) {
          auto& self = *static_cast<TestServer*>(self_ptr);
          const std::int32_t id = frame->hd.stream_id;
          if (frame->hd.type == NGHTTP2_DATA) ++self.Requests[id].DataFrames;
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.Requests[id].Reset = frame->rst_stream.error_code;
            if (self.OnReset) self.OnReset(id);
          }
          if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            self.Requests[id].Ended = true;
            if (self.OnRequest) {
              self.OnRequest(id);
            } else {
              self.respond(id, "ok");
            }
          }
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_continuations(option, 1U << 16);  // for the large header list
    nghttp2_session_server_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  // Lets the client send up to `size` bytes ahead on the connection and on each stream.
  void widenWindows(std::int32_t size) {
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                       static_cast<std::uint32_t>(size)};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
  }
  ~TestServer() { nghttp2_session_del(session_); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::map<std::int32_t, Request> Requests;
  std::function<void(std::int32_t)> OnRequest;
  std::function<void(std::int32_t)> OnReset;

  void respond(std::int32_t id, std::string body) {
    Response response;
    response.Body = std::move(body);
    respond(id, std::move(response));
  }
  void respond(std::int32_t id, Response response) {
    if (response.Informational) {
      const std::vector<nghttp2_nv> early = {nv(":status", "103"), nv("link", "</s.css>")};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, early.data(), early.size(),
                             nullptr);
    }
    Outgoing& out = outgoing_[id];
    std::array<char, 8> status{};
    EXPECT_EQ(std::snprintf(status.data(), status.size(), "%03d", response.Status), 3);
    out.Status = status.data();
    out.Fields = std::move(response.Fields);
    out.Body = std::move(response.Body);
    out.Trailers = response.Trailers;
    out.Hold = response.Hold;
    std::vector<nghttp2_nv> head = {nv(":status", out.Status)};
    for (const auto& [name, value] : out.Fields) head.push_back(nv(name, value));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                                std::size_t size, std::uint32_t* flags, nghttp2_data_source*,
                                void* self) -> ssize_t {
      Outgoing& o = static_cast<TestServer*>(self)->outgoing_[stream_id];
      if (o.Hold && o.Sent == o.Body.size()) return NGHTTP2_ERR_DEFERRED;
      const std::size_t n = std::min(size, o.Body.size() - o.Sent);
      std::copy_n(o.Body.data() + o.Sent, n, buf);
      o.Sent += n;
      if (o.Sent == o.Body.size() && !o.Hold) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (o.Trailers) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          const std::vector<nghttp2_nv> trailer = {nv("x-checksum", "abc")};
          nghttp2_submit_trailer(session, stream_id, trailer.data(), trailer.size());
        }
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session_, id, head.data(), head.size(), &provider);
  }
  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  }
  void goAway(std::int32_t last_id) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_id, NGHTTP2_NO_ERROR, nullptr, 0);
  }

  void receive(std::string_view bytes) {
    ASSERT_GE(nghttp2_session_mem_recv(
                  session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              0);
  }
  std::string produce() {
    std::string out;
    const std::uint8_t* data = nullptr;
    for (ssize_t n = 0; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  struct Outgoing {
    std::string Status;
    HeaderFields Fields;
    std::string Body;
    std::size_t Sent = 0;
    bool Trailers = false;
    bool Hold = false;
  };
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Outgoing> outgoing_;
};

// Hands bytes both ways until neither side has more to say.
void exchange(H2Core& client, TestServer& server) {
  for (int round = 0; round < 100000; ++round) {
    std::string up;
    client.produce(up, std::numeric_limits<std::size_t>::max());
    server.receive(up);
    const std::string down = server.produce();
    auto received = client.receive(down);
    ASSERT_TRUE(received) << received.error().Text;
    if (up.empty() && down.empty()) return;
  }
  FAIL() << "the two sides never went quiet";
}

H2Request request(std::string method, HeaderFields fields = {}, std::string_view body = {}) {
  return H2Request{.Method = std::move(method),
                   .Scheme = "https",
                   .Authority = "localhost:8443",
                   .Path = "/hook?a=1",
                   .Fields = std::move(fields),
                   .Body = body};
}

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
    TestServer server;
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

    const TestServer::Request& seen = server.Requests[id];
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
  TestServer server;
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
  using Act = std::function<void(TestServer&, std::int32_t)>;
  const auto reset = [](std::uint32_t code) -> Act {
    return [code](TestServer& server, std::int32_t id) { server.reset(id, code); };
  };
  const auto answer = [](int status, const HeaderFields& fields, const std::string& body) -> Act {
    return [=](TestServer& server, std::int32_t id) {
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
    TestServer server;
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
  TestServer server;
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
  TestServer server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 2}});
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
  TestServer server({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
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
  TestServer server;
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

TEST(H2Core, BytesThatAreNotHttp2EndTheConnectionWithAnError) {
  H2Core core;
  Recorder rec;
  submit(core, request("GET"), rec);
  std::string out;
  core.produce(out, 1 << 20);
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
  TestServer server;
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

// The far end of a socketpair speaking as the in-process server, on the same loop. Its socket
// blocks for writes (they are small) and is read without blocking until drained.
class ServerEnd final : public loop::Handler {
 public:
  ServerEnd(loop::EventLoop& loop, int fd, TestServer& server)
      : loop_(loop), fd_(fd), server_(server) {
    EXPECT_TRUE(loop_.add(fd_, EPOLLIN | EPOLLRDHUP | EPOLLET, this));
  }
  ~ServerEnd() override { closeNow(); }
  ServerEnd(const ServerEnd&) = delete;
  ServerEnd& operator=(const ServerEnd&) = delete;

  void onReady(std::uint32_t /*events*/) override {
    std::array<char, 16384> buf{};
    for (ssize_t n = 0; fd_ >= 0 && (n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      server_.receive(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    const std::string out = server_.produce();
    for (std::size_t at = 0; fd_ >= 0 && at < out.size();) {
      const ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void closeNow() {
    if (fd_ < 0) return;
    loop_.remove(fd_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  loop::EventLoop& loop_;
  int fd_;
  TestServer& server_;
};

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
    if (OnClosed) OnClosed(session);
    Session.reset();
  }
};

struct SocketPairFixture {
  loop::EventLoop Loop;
  TestServer Server;
  std::unique_ptr<ServerEnd> Far;
  Owner Observer;

  SocketPairFixture() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    Far = std::make_unique<ServerEnd>(Loop, fds[1], Server);
    Observer.Session =
        std::make_unique<H2Session>(*net::Conn::open(Loop, fds[0], "local", "remote"), Observer);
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
  }
};

TEST(H2Session, RequestsCompleteOverASocketAndCloseEndsTheSession) {
  SocketPairFixture f;
  f.Server.OnRequest = [&](std::int32_t id) {
    f.Server.respond(id, std::to_string(f.Server.Requests[id].Body.size()));
  };
  // Large enough, with windows wide enough, that the socket refuses part of it and writing
  // resumes on readiness.
  const std::string upload(4 << 20, 'u');
  f.Server.widenWindows(64 << 20);
  Recorder get;
  Recorder post;
  Recorder chained;
  f.Observer.Session->submit(request("GET"), &get);
  f.Observer.Session->submit(request("POST", {}, upload), &post);
  EXPECT_EQ(f.Observer.Session->activeStreams(), 2U);
  // A handler may start the next request from inside its own end.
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
// (CANCEL), the handler hears nothing more, and the session carries the other streams on.
enum class CancelFrom { Timer, DataCallback };

void cancelOneStreamOfThree(CancelFrom from) {
  SocketPairFixture f;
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
    session.cancel(&held);  // once gone, the handler is unknown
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
  SocketPairFixture f;
  f.Server.OnRequest = [&](std::int32_t) {
    if (f.Server.Requests.size() == 2) f.Loop.post([&] { f.Far->closeNow(); });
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
  SocketPairFixture f;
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
  SocketPairFixture f;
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
  SocketPairFixture f;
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

}  // namespace
}  // namespace larkspur::http
