// A relay message, as the relay would send it, turned into the replayed request the way the replay
// builds it, towards a few targets: every request that may be sent must come out as an HTTP/1.1
// head and as HTTP/2 fields that carry no byte the protocol forbids where it stands. The heads
// are read back by a strict reader written here, and the HTTP/2 fields are checked with
// nghttp2's own field checks plus the rules for connection-specific fields.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nghttp2/nghttp2.h>

#include "base/version.h"
#include "event/webhook_event.h"
#include "http/request.h"
#include "relay/replay.h"

namespace {

namespace http = larkspur::http;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isTchar(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// A request target: visible ASCII only, so no blank can end it early and no byte is left to
// the server's reading of UTF-8 or controls.
bool isVisibleAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  });
}

// A field value: no control byte but horizontal tab, no DEL (bytes above 0x7F are obs-text), and
// no blank or tab at either end.
bool isFieldValue(std::string_view s) {
  const bool bytes_ok = std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 || b == '\t') && b != 0x7f;
  });
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return bytes_ok && (s.empty() || (!blank(s.front()) && !blank(s.back())));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
           return lower(x) == lower(y);
         });
}

// The head must read back as one request line and header lines, each whole, in their grammar.
void checkHead(const http::Request& r, const http::RequestHead& head, bool absolute) {
  std::string_view rest = head.Bytes;
  check(rest.ends_with("\r\n\r\n"));
  rest.remove_suffix(2);
  std::size_t lines = 0;
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    check(end != std::string_view::npos);
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    check(line.find_first_of("\r\n") == std::string_view::npos);
    if (lines++ == 0) {
      const auto first = line.find(' ');
      const auto last = line.rfind(' ');
      check(first != std::string_view::npos && first != last);
      check(isToken(line.substr(0, first)));
      const std::string_view target = line.substr(first + 1, last - first - 1);
      check(!target.empty() && isVisibleAscii(target));
      check(absolute ? target.starts_with(r.Url.Scheme + "://") : target.front() == '/');
      check(line.substr(last) == " HTTP/1.1");
      continue;
    }
    const auto colon = line.find(':');
    check(colon != std::string_view::npos);
    const std::string_view name = line.substr(0, colon);
    check(isToken(name));
    check(line.substr(colon + 1, 1) == " " || line.size() == colon + 2);
    check(isFieldValue(line.substr(std::min(line.size(), colon + 2))));
    check(!equalFold(name, "Transfer-Encoding"));
    hosts += equalFold(name, "Host") ? 1 : 0;
    if (equalFold(name, "Content-Length")) {
      ++lengths;
      check(line.substr(colon + 2) == std::to_string(r.Body.size()));
    }
  }
  check(hosts == 1 && lengths <= 1);
}

bool ok(int nghttp2_verdict) { return nghttp2_verdict != 0; }

template <class Check>
bool nghttp2Accepts(Check f, std::string_view s) {
  return ok(f(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The HTTP/2 form: the pseudo-fields as the exchange writes them, then the header fields.
void checkFields(const http::Request& r) {
  bool added_gzip = false;
  const larkspur::HeaderFields fields = http2Fields(r, larkspur::kUserAgent, added_gzip);
  const std::string method = r.Method.empty() ? "GET" : r.Method;
  const std::string path = larkspur::url::requestUri(r.Url);
  const std::string authority = http::hostHeader(r.Url);
  check(nghttp2Accepts(nghttp2_check_method, method));
  check(nghttp2Accepts(nghttp2_check_path, path) && isVisibleAscii(path) && path.front() == '/');
  check(nghttp2Accepts(nghttp2_check_authority, authority));
  static constexpr std::array<std::string_view, 6> kConnectionSpecific = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"};
  for (const auto& [name, value] : fields) {
    check(nghttp2Accepts(nghttp2_check_header_name, name) && name.front() != ':');
    check(nghttp2Accepts(nghttp2_check_header_value_rfc9113, value));
    check(std::find(kConnectionSpecific.begin(), kConnectionSpecific.end(), name) ==
          kConnectionSpecific.end());
    check(name != "te" || value == "trailers");
  }
}

// What a request that may be sent puts on the wire, over HTTP/1.1 (origin and absolute form) and
// HTTP/2.
void checkWire(const http::Request& r) {
  if (!http::checkSendable(r)) return;
  http::HeadOptions options;
  options.DefaultUserAgent = larkspur::kUserAgent;
  http::RequestHead head;
  http::buildRequestHead(r, options, head);
  checkHead(r, head, false);
  options.AbsoluteTarget = true;
  options.ProxyAuthorization = "Basic cHU6cHc=";
  http::buildRequestHead(r, options, head);
  checkHead(r, head, true);
  if (http::checkHttp2(r)) checkFields(r);
}

// Targets as -target might give them: a trailing "/" to drop, a path to escape, credentials, a
// query of its own, an IPv6 literal with a zone.
constexpr std::array<std::string_view, 4> kTargets = {
    "http://127.0.0.1:8080/hook/", "https://us:pw@localhost:8443/a%20b/caf\xc3\xa9",
    "http://h:80/p?t=1#f", "http://[fe80::1%25eth0]:8080"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto event = larkspur::event::decodeEvent(input);
  if (!event) return 0;
  for (const std::string_view target : kTargets) {
    const std::string url = larkspur::relay::requestUrl(target, event->Query);
    auto built = http::newRequest(event->Method, url, event->Body.value_or(""));
    if (!built) continue;
    http::Request& r = *built;
    if (event->Headers) {
      for (const auto& [name, values] : *event->Headers) {
        if (!values) continue;
        for (const auto& value : *values) http::addHeader(r.Headers, name, value);
      }
    }
    r.Headers.set(larkspur::kClientHeader, {larkspur::kVersion});
    // The same request as the replay builds it: the event's set handed over as it stands, its
    // decoder's mark kept (the identification header as a constant), so that checkSendable skips
    // the walk where the decoder vouched for every byte; the heads it lets through are checked
    // the same way.
    http::Request handed = r;
    auto headers = event->Headers;
    handed.Headers = http::HeaderSet();
    larkspur::relay::moveHeaders(headers, handed.Headers);
    handed.Headers.erase(larkspur::kClientHeader);
    handed.Fixed = {larkspur::kClientHeader, larkspur::kVersion};
    check(!handed.Headers.checked() || http::checkHeaderBytes(handed.Headers));
    checkWire(r);
    checkWire(handed);
  }
  return 0;
}
