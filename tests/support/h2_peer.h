// An HTTP/2 server for tests: nghttp2's server side, with answers scripted per stream (status,
// fields, body, a body held open and given out later, RST_STREAM, GOAWAY with a last stream id,
// SETTINGS, and SETTINGS held back). Bytes go in with receive() and come out of produce(); once
// attached to a ScriptedConn it answers over it by itself: what the client writes is received at
// once, and what the peer has to say is queued as the connection's input. One thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/headers.h"
#include "support/scripted_conn.h"

namespace larkspur::testsupport {

class H2Peer {
 public:
  // One request as the peer saw it.
  struct Request {
    HeaderFields Fields;  // pseudo-headers included, in arrival order
    std::string Body;
    std::size_t DataFrames = 0;
    bool Ended = false;                  // the client's END_STREAM arrived
    std::optional<std::uint32_t> Reset;  // the code of an RST_STREAM from the client

    std::string path() const {
      for (const auto& [name, value] : Fields) {
        if (name == ":path") return value;
      }
      return "";
    }
  };
  struct Answer {
    int Status = 200;
    HeaderFields Fields;
    std::string Body;
    bool Informational = false;  // a 103 head first
    bool Trailers = false;       // a trailer block after the body
    bool Hold = false;           // the stream stays open after the body, until more() ends it
  };
  struct Options {
    std::vector<nghttp2_settings_entry> Settings;  // our SETTINGS frame
    // Nothing is sent, nor anything received read, until sendSettings(): a server that has not
    // yet come to this connection.
    bool HoldSettings = false;
  };

  H2Peer() : H2Peer(Options{}) {}
  explicit H2Peer(Options options) : options_(std::move(options)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_continuations(option, 1U << 16);  // for large header lists
    nghttp2_session_server_new2(&session_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    if (!options_.HoldSettings) sendSettings();
  }
  ~H2Peer() {
    if (conn_ != nullptr && !conn_record_->Closed) conn_->onWritten(nullptr);
    nghttp2_session_del(session_);
  }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  // Every request so far, by stream id.
  std::map<std::int32_t, Request> Requests;
  // A request has arrived whole; without this the peer answers 200 "ok".
  std::function<void(std::int32_t)> OnRequest;
  // The client reset a stream.
  std::function<void(std::int32_t)> OnReset;

  // How the attached connection carries bytes, for tests that want many small calls: the peer's
  // output in pieces of at most `OutputPiece` bytes (a read each), and the client's writes taken
  // `InputPiece` bytes at a time (a write each).
  struct Pace {
    std::size_t OutputPiece = SIZE_MAX;
    std::size_t InputPiece = SIZE_MAX;
  };

  // Answers over `conn` from now on (see the top of this file). The connection may go first.
  void attach(ScriptedConn& conn) { attach(conn, Pace{}); }
  void attach(ScriptedConn& conn, Pace pace) {
    conn_ = &conn;
    conn_record_ = conn.record();
    pace_ = pace;
    if (pace_.InputPiece != SIZE_MAX) conn.acceptOnly(pace_.InputPiece);
    conn.onWritten([this](std::string_view bytes) {
      if (!receive(bytes)) conn_->endInput();  // a server ends a connection it cannot read
      if (pace_.InputPiece != SIZE_MAX) conn_->acceptMore(bytes.size());
      flush();
    });
    flush();
  }
  // The peer closes the attached connection: the client reads what was sent, then the end.
  void close() {
    flush();
    if (attached()) conn_->endInput();
  }

  void respond(std::int32_t id, std::string body) {
    Answer answer;
    answer.Body = std::move(body);
    respond(id, std::move(answer));
  }
  void respond(std::int32_t id, Answer answer) {
    if (answer.Informational) {
      const std::array early = {nv(":status", "103"), nv("link", "</s.css>")};
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, early.data(), early.size(),
                             nullptr);
    }
    Outgoing& out = outgoing_[id];
    out.Status = std::to_string(answer.Status);
    out.Status.insert(0, 3 - std::min<std::size_t>(3, out.Status.size()), '0');  // "000" too
    out.Fields = std::move(answer.Fields);
    out.Body = std::move(answer.Body);
    out.Trailers = answer.Trailers;
    out.Hold = answer.Hold;
    std::vector<nghttp2_nv> head = {nv(":status", out.Status)};
    for (const auto& [name, value] : out.Fields) head.push_back(nv(name, value));
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    nghttp2_submit_response(session_, id, head.data(), head.size(), &provider);
    flush();
  }
  // More of a held body; `last` ends the stream after it.
  void more(std::int32_t id, std::string_view bytes, bool last) {
    Outgoing& out = outgoing_[id];
    out.Body.append(bytes);
    out.Hold = !last;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }
  // A GOAWAY: streams above `last_id` are not processed; those up to it may still be answered.
  void goAway(std::int32_t last_id, std::uint32_t code = NGHTTP2_NO_ERROR) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last_id, code, nullptr, 0);
    flush();
  }
  // Our SETTINGS frame, if held back; then what the client sent meanwhile is read.
  void sendSettings() {
    if (settings_sent_) return;
    settings_sent_ = true;
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, options_.Settings.data(),
                            options_.Settings.size());
    receive(std::exchange(held_input_, {}));
    flush();
  }
  // Lets the client send up to `size` bytes ahead on the connection and on each stream.
  void widenWindows(std::int32_t size) {
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                       static_cast<std::uint32_t>(size)};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
    flush();
  }

  // Streams begun and not yet closed.
  std::size_t openStreams() const { return open_; }
  // Nothing more to read or send: a GOAWAY went one way or the other and no stream is left.
  bool finished() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }

  // Bytes from the client. False when the library refused them (the client broke the protocol).
  bool receive(std::string_view bytes) {
    if (!settings_sent_) {
      held_input_.append(bytes);
      return true;
    }
    receiving_ = true;
    const auto rv = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    receiving_ = false;
    return rv >= 0;
  }
  // What the peer has to say now.
  std::string produce() {
    std::string out;
    if (!settings_sent_) return out;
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

  static H2Peer& self(void* user) { return *static_cast<H2Peer*>(user); }

  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    // The library only reads these, though it takes non-const pointers.
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  static int onBeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self(user).Requests[frame->hd.stream_id];
      ++self(user).open_;
    }
    return 0;
  }
  static int onHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                      std::size_t value_size, std::uint8_t /*flags*/, void* user) {
    self(user).Requests[frame->hd.stream_id].Fields.push_back(
        {std::string(reinterpret_cast<const char*>(name), name_size),
         std::string(reinterpret_cast<const char*>(value), value_size)});
    return 0;
  }
  static int onDataChunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t id,
                         const std::uint8_t* data, std::size_t size, void* user) {
    self(user).Requests[id].Body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int onFrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
    H2Peer& peer = self(user);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_DATA) ++peer.Requests[id].DataFrames;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      peer.Requests[id].Reset = frame->rst_stream.error_code;
      if (peer.OnReset) peer.OnReset(id);
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && peer.Requests.contains(id)) {
      peer.Requests[id].Ended = true;
      if (peer.OnRequest) {
        peer.OnRequest(id);
      } else {
        peer.respond(id, "ok");
      }
    }
    return 0;
  }
  static int onStreamClose(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t /*code*/,
                           void* user) {
    if (self(user).Requests.contains(id) && self(user).open_ > 0) --self(user).open_;
    return 0;
  }
  static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buf,
                          std::size_t size, std::uint32_t* flags, nghttp2_data_source* /*source*/,
                          void* user) {
    Outgoing& o = self(user).outgoing_[id];
    if (o.Hold && o.Sent == o.Body.size()) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(size, o.Body.size() - o.Sent);
    std::copy_n(o.Body.data() + o.Sent, n, buf);
    o.Sent += n;
    if (o.Sent == o.Body.size() && !o.Hold) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (o.Trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const std::array trailer = {nv("x-checksum", "abc")};
        nghttp2_submit_trailer(session, id, trailer.data(), trailer.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  bool attached() const { return conn_ != nullptr && !conn_record_->Closed; }
  // Hands what the peer has to say to the attached connection; not from inside the library.
  void flush() {
    if (!attached() || receiving_) return;
    const std::string out = produce();
    for (std::size_t at = 0; at < out.size(); at += pace_.OutputPiece) {
      conn_->push(out.substr(at, pace_.OutputPiece));
    }
  }

  Options options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Outgoing> outgoing_;
  std::size_t open_ = 0;
  bool settings_sent_ = false;
  std::string held_input_;  // received before our SETTINGS went out
  bool receiving_ = false;  // inside the library's receive
  ScriptedConn* conn_ = nullptr;
  std::shared_ptr<const ConnRecord> conn_record_;
  Pace pace_;
};

}  // namespace larkspur::testsupport
