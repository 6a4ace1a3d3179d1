#include "http/h2_core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace larkspur::http {
namespace {

// Above the library's 64 KiB default: an event may carry tens of thousands of header fields.
constexpr std::size_t kMaxSendHeaderBlock = 64U << 20;
// The library's default of 8 CONTINUATION frames caps a response head near 144 KiB; allow heads
// of several MiB, as over HTTP/1.1.
constexpr std::size_t kMaxContinuations = 1024;

std::uint8_t* bytes(std::string_view s) {
  // The library takes non-const pointers but only reads them (and copies them at submit).
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::string codeName(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

struct H2Core::Callbacks {
  static H2Core& core(void* user_data) { return *static_cast<H2Core*>(user_data); }

  static int onBeginHeaders(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                            void* user_data) {
    Stream* stream = core(user_data).find(frame->hd.stream_id);
    // A 103 and a 200 may arrive on the same stream, each as its own header block. Starting clean
    // keeps the fields of the 103 out of the final head; once that is delivered, a further block
    // is trailers and changes nothing.
    if (stream != nullptr && !stream->HeadDelivered) {
      stream->Status = 0;
      stream->Fields.clear();
    }
    return 0;
  }

  static int onHeader(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                      std::size_t value_size, std::uint8_t /*flags*/, void* user_data) {
    Stream* stream = core(user_data).find(frame->hd.stream_id);
    if (stream == nullptr || stream->HeadDelivered) return 0;  // trailers are not passed on
    const std::string_view n(reinterpret_cast<const char*>(name), name_size);
    const std::string_view v(reinterpret_cast<const char*>(value), value_size);
    if (n == ":status") {
      // The library has checked it is three digits.
      std::from_chars(v.data(), v.data() + v.size(), stream->Status);
      if (stream->Status < 100) {
        // "000" and the like pass the library's check but are no HTTP status.
        stream->BadStatus = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      }
    } else if (!n.starts_with(':')) {
      stream->Fields.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                         void* user_data) {
    H2Core& self = core(user_data);
    const std::int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* stream = self.find(id);
        if (stream == nullptr) return 0;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->ResponseEnded = true;
        if (stream->HeadDelivered || (stream->Status >= 100 && stream->Status < 200)) return 0;
        stream->HeadDelivered = true;
        // The listener may submit new streams from here; `stream` is not used after the call.
        stream->Listener->onH2Head(stream->Status, std::move(stream->Fields));
        return 0;
      }
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          if (Stream* stream = self.find(id)) stream->ResponseEnded = true;
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (Stream* stream = self.find(id)) stream->ResetByPeer = true;
        return 0;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          self.settings_received_ = true;
          self.room_changed_ = true;
        }
        return 0;
      case NGHTTP2_GOAWAY:
        self.goaway_received_ = true;
        self.room_changed_ = true;
        self.goaway_last_id_ = frame->goaway.last_stream_id;
        self.goaway_code_ = frame->goaway.error_code;
        return 0;
      default:
        return 0;
    }
  }

  static int onDataChunk(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t id,
                         const std::uint8_t* data, std::size_t size, void* user_data) {
    Stream* stream = core(user_data).find(id);
    // DATA before the final head is a protocol error the library refuses before this point.
    if (stream != nullptr && stream->HeadDelivered) {
      stream->Listener->onH2Data(std::string_view(reinterpret_cast<const char*>(data), size));
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session* /*session*/, std::int32_t id, std::uint32_t code,
                           void* user_data) {
    H2Core& self = core(user_data);
    Stream* stream = self.find(id);
    if (stream == nullptr) return 0;
    if (stream->ResponseEnded && stream->HeadDelivered) {
      H2Listener* listener = stream->Listener;
      self.streams_.erase(id);
      self.room_changed_ = true;
      listener->onH2Done();
    } else if (stream->BadStatus) {
      self.failStream(id, Error{"http2: invalid response status"}, false);
    } else if (self.goaway_received_ && id > self.goaway_last_id_) {
      self.failStream(id,
                      Error{"http2: server sent GOAWAY (" + codeName(self.goaway_code_) +
                            ") before processing the request"},
                      true);
    } else if (stream->ResetByPeer) {
      self.failStream(id, Error{"http2: stream reset by server: " + codeName(code)},
                      code == NGHTTP2_REFUSED_STREAM);
    } else {
      self.failStream(id, Error{"http2: stream error: " + codeName(code)}, false);
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                         void* user_data) {
    H2Core& self = core(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // Means the head was given to produce(), not that the socket took it; fail() uses it to
      // decide what may be retried.
      if (Stream* stream = self.find(frame->hd.stream_id)) stream->HeadersSent = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
               !self.connection_error_) {
      // The library itself queues such a GOAWAY after a protocol violation by the server, while
      // goAway() sends NO_ERROR and is not counted. The first error is kept. The debug data has no
      // terminating zero, hence the explicit length.
      std::string text = "http2: connection error: " + codeName(frame->goaway.error_code);
      if (frame->goaway.opaque_data_len > 0) {
        text.append(" (")
            .append(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                    frame->goaway.opaque_data_len)
            .append(")");
      }
      self.connection_error_ = Error{std::move(text)};
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session* /*session*/, const nghttp2_frame* frame, int lib_error,
                            void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Core& self = core(user_data);
    if (self.find(frame->hd.stream_id) == nullptr) return 0;
    // Refused before anything of it left: the connection was going away or ran out of ids.
    const bool retryable = lib_error == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED ||
                           lib_error == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE ||
                           lib_error == NGHTTP2_ERR_SESSION_CLOSING;
    if (lib_error == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self.idsRanOut();
    self.failStream(frame->hd.stream_id,
                    Error{std::string("http2: request not sent: ") + nghttp2_strerror(lib_error)},
                    retryable);
    return 0;
  }

  // Called by the library when it can send up to `size` bytes. A 40000-byte body at 16384 per call
  // goes out as 16384, 16384 and 7232, the last with EOF so that its frame also ends the stream.
  // For a cancelled stream the error resets that stream, not the connection.
  static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t id, std::uint8_t* buf,
                          std::size_t size, std::uint32_t* data_flags,
                          nghttp2_data_source* /*source*/, void* user_data) {
    Stream* stream = core(user_data).find(id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(size, stream->Body.size() - stream->BodySent);
    std::memcpy(buf, stream->Body.data() + stream->BodySent, n);
    stream->BodySent += n;
    if (stream->BodySent == stream->Body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Core::H2Core(const H2Options& options) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, Callbacks::onFrameNotSend);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  // Until the server's first SETTINGS frame tells its limit, one stream: the library's
  // provisional 100 let a burst send more streams than the server takes, and it refused them.
  nghttp2_option_set_peer_max_concurrent_streams(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.StreamWindow},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(options.ConnectionWindow));
  if (options.FirstStreamId > 1)
    nghttp2_session_set_next_stream_id(session_, options.FirstStreamId);
}

H2Core::~H2Core() {
  // Deleting the session reports nothing, but make sure no callback reaches a listener.
  streams_.clear();
  nghttp2_session_del(session_);
}

H2Core::Stream* H2Core::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void H2Core::failStream(std::int32_t id, const Error& error, bool retryable) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  H2Listener* listener = it->second.Listener;
  streams_.erase(it);
  room_changed_ = true;
  listener->onH2Error(error, retryable);
}

Result<void> H2Core::receive(std::string_view bytes) {
  if (failed_) return {};
  const auto rv = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Errors the library cannot recover from arrive here. After a protocol violation it can instead
  // accept the bytes and queue a GOAWAY, which shows up in connectionError() once produce() has
  // run.
  if (rv < 0) {
    return larkspur::fail(std::string("http2: connection error: ") +
                          nghttp2_strerror(static_cast<int>(rv)));
  }
  return {};
}

void H2Core::produce(std::string& out, std::size_t limit) {
  // `limit` is checked between pieces, so with 65000 bytes held and a limit of 65536 one more
  // piece is added whole.
  while (!failed_ && out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      // A negative value is fatal (out of memory); nothing more can go out.
      if (n < 0 && !connection_error_) {
        connection_error_ =
            Error{std::string("http2: connection error: ") + nghttp2_strerror(static_cast<int>(n))};
      }
      return;
    }
    // Copied at once, since `data` is valid only until the next nghttp2_session_mem_send().
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

Result<std::int32_t> H2Core::submit(const H2Request& request, H2Listener* listener) {
  if (takesNoNewStreams()) return larkspur::fail("http2: connection is not accepting new requests");
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + request.Fields.size());
  nva.push_back(field(":method", request.Method));
  nva.push_back(field(":scheme", request.Scheme));
  nva.push_back(field(":authority", request.Authority));
  nva.push_back(field(":path", request.Path));
  for (const auto& [name, value] : request.Fields) nva.push_back(field(name, value));

  nghttp2_data_provider body{};
  body.read_callback = Callbacks::readBody;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 request.Body.empty() ? nullptr : &body, nullptr);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) idsRanOut();
    return larkspur::fail(std::string("http2: request not sent: ") + nghttp2_strerror(id));
  }
  Stream& stream = streams_[id];
  stream.Listener = listener;
  stream.Body = request.Body;
  return id;
}

bool H2Core::cancel(H2Listener* listener) {
  const auto it = std::find_if(streams_.begin(), streams_.end(), [listener](const auto& entry) {
    return entry.second.Listener == listener;
  });
  if (it == streams_.end()) return false;
  const std::int32_t id = it->first;
  // Forgotten first, so whatever the library still reports of the stream reaches no listener. A
  // stream whose head is still queued is dropped by the library before it goes out.
  streams_.erase(it);
  room_changed_ = true;
  if (!failed_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  return true;
}

void H2Core::fail(const Error& error) {
  failed_ = true;
  if (!streams_.empty()) room_changed_ = true;
  // In stream order, so reports do not depend on the hash table. Each stream is looked up again,
  // since a listener may cancel another stream from inside its report.
  std::vector<std::int32_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::int32_t id : ids) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    H2Listener* listener = it->second.Listener;
    const bool retryable = !it->second.HeadersSent;
    streams_.erase(it);
    listener->onH2Error(error, retryable);
  }
}

void H2Core::goAway() {
  if (failed_ || going_away_) return;
  going_away_ = true;
  // Terminating ends the session once the GOAWAY is out, without waiting for active streams; their
  // entries stay until fail().
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Core::idsRanOut() {
  if (takesNoNewStreams()) return;
  // Without this the connection would go on saying it takes streams, and every request handed
  // to it again would be refused again. The streams under way still finish.
  going_away_ = true;
  room_changed_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
}

bool H2Core::takesNoNewStreams() const {
  return failed_ || goaway_received_ || going_away_ || connection_error_;
}

bool H2Core::acceptsStreams() const {
  return !takesNoNewStreams() && streams_.size() < remoteLimit();
}

std::uint32_t H2Core::remoteLimit() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

std::optional<std::size_t> H2Core::streamLimit() const {
  if (takesNoNewStreams()) return 0;
  if (!settings_received_) return std::nullopt;
  return remoteLimit();
}

bool H2Core::finished() const {
  return failed_ ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

bool H2Core::takeRoomChanged() { return std::exchange(room_changed_, false); }

}  // namespace larkspur::http
