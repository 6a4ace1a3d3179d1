// A loopback HTTP/1.1 server for tests: it records every request's raw bytes and answers each
// one with whatever a handler returns. Usable as a plain-http proxy too (it records the
// absolute-form request line as it came).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::testsupport {

// One request as received.
struct Recorded {
  std::string Head;    // request line and header lines, up to and including the empty line
  std::string Body;    // Content-Length bytes after the head
  int Connection = 0;  // which accepted connection carried it, counting from 1
  std::chrono::steady_clock::duration HeadToBody{};  // time between head and body arriving
};

// Raw bytes of a complete response.
std::string httpResponse(int status, std::string_view body = "",
                         std::string_view extra_headers = "");

class RecordingTarget {
 public:
  // Returns the response bytes for a request. kNoAnswer leaves the request unanswered; kClose
  // closes the connection without a word; a response followed by kClose is sent, then the
  // connection is closed.
  using Handler = std::function<std::string(const Recorded&)>;
  static constexpr std::string_view kNoAnswer = "\x01no-answer";
  static constexpr std::string_view kClose = "\x01close";

  // Answers 200 with an empty body unless told otherwise.
  explicit RecordingTarget(Handler handler = nullptr);
  ~RecordingTarget();
  RecordingTarget(const RecordingTarget&) = delete;
  RecordingTarget& operator=(const RecordingTarget&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Holds every answer until this many requests are waiting, then answers them all.
  void holdUntil(std::size_t waiting);
  // A request with "Expect: 100-continue" is answered as soon as its head arrives, and the
  // connection is then closed.
  void answerBeforeBody(bool on);

  std::vector<Recorded> requests() const;
  // Waits (at most `limit`) until n requests have been recorded.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  int connectionsAccepted() const;
  int connectionsOpen() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larkspur::testsupport
