#include "http/request.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/header_name.h"
#include "base/quote.h"

namespace larkspur::http {
namespace {

// Whether one of the comma-separated list values holds token, compared without regard to case.
bool hasToken(ValueList values, std::string_view token) {
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view value) { return hasListToken(value, token); });
}

std::string_view trimBlanks(std::string_view v) { return trimAscii(v, kHttpBlanks); }

// The values under name; nullopt when there are none.
std::optional<ValueList> find(const HeaderSet& header, std::string_view name) {
  const auto it = header.find(name);
  if (it == header.end() || it->Values.empty()) return std::nullopt;
  return it->Values;
}

// A list of values as `["a" "b"]`, the form the HTTP/2 refusals show.
std::string quoteList(ValueList values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(values[i]);
  }
  return out + "]";
}

std::string withoutEmptyPort(std::string host) {
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host;
}

// Calls line(name, value) for every header line of the set in byte order of names, values
// trimmed, skipping the names that skip() picks, with an Authorization line from the URL's user
// information in its place when the request carries none, and the fixed header in its place.
template <class Skip, class Line>
void forEachSetLine(const Request& r, Skip skip, Line line) {
  std::string credentials;
  bool need_credentials = r.Url.User.has_value();
  if (need_credentials) {
    need_credentials = !find(r.Headers, "Authorization");
  }
  const std::string_view fixed = r.Fixed.Name;
  bool need_fixed = !fixed.empty();
  static constexpr std::string_view kAuthorization = "Authorization";
  // The lines of our own that come before `upto` (all of them when it is null), in name order.
  const auto ours = [&](const std::string_view* upto) {
    for (;;) {
      const bool credentials_due = need_credentials && (upto == nullptr || *upto >= kAuthorization);
      const bool fixed_due = need_fixed && (upto == nullptr || *upto >= fixed);
      if (credentials_due && (!fixed_due || kAuthorization <= fixed)) {
        credentials = basicCredentials(r.Url.User->Username, r.Url.User->Password.value_or(""));
        line(kAuthorization, std::string_view{credentials});
        need_credentials = false;
      } else if (fixed_due) {
        if (!skip(fixed)) line(fixed, r.Fixed.Value);
        need_fixed = false;
      } else {
        return;
      }
    }
  };
  for (const auto& [name, values] : r.Headers) {
    const std::string_view name_view = name;
    ours(&name_view);
    if (skip(name_view) || (!fixed.empty() && name_view == fixed)) continue;
    for (const auto& value : values) line(name_view, trimBlanks(value));
  }
  ours(nullptr);
}

// These methods announce a length even without a body, so an empty POST sends "Content-Length: 0"
// while an empty GET sends no such line. The comparison is exact: "post" does not match.
bool lengthAlways(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Whether we ask for gzip ourselves: the request has no Accept-Encoding of its own (or an empty
// first value), no Range, and is not a HEAD.
bool addsGzip(const Request& r, bool head) {
  if (head || find(r.Headers, "Range")) return false;
  const auto accept_encoding = find(r.Headers, "Accept-Encoding");
  return !accept_encoding || (*accept_encoding)[0].empty();
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// The result points into buffer, which must outlive it. A 64-bit size has at most 20 digits, so 24
// characters suffice and the conversion cannot run out of room.
std::string_view decimal(std::size_t n, std::array<char, 24>& buffer) {
  auto* const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderName(out);
  return out;
}

void addHeader(HeaderSet& header, std::string_view name, std::string_view value) {
  header.add(canonicalHeaderKey(name), value);
}

namespace {

Result<void> checkMethod(std::string_view method) {
  if (!method.empty() && !isToken(method)) {
    return fail("net/http: invalid method " + quote(method));
  }
  return ok();
}

Request assemble(std::string_view method, url::Url u, std::string body) {
  Request r;
  r.Method = std::string(method);
  r.Url = std::move(u);
  r.Url.Host = withoutEmptyPort(std::move(r.Url.Host));
  r.Body = std::move(body);
  return r;
}

}  // namespace

Result<Request> newRequest(std::string_view method, std::string_view url_text, std::string body) {
  if (auto valid = checkMethod(method); !valid) return valid.error();
  auto parsed = url::parse(url_text);
  if (!parsed) return parsed.error();
  return assemble(method, std::move(*parsed), std::move(body));
}

Result<Request> newRequest(std::string_view method, const url::Url& target, std::string_view query,
                           std::string body) {
  if (auto valid = checkMethod(method); !valid) return valid.error();
  url::Url u = target;
  u.RawQuery = std::string(query);
  return assemble(method, std::move(u), std::move(body));
}

std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  // Starts at the second character, which the empty check above makes valid: "POST" gives "Post",
  // "get" stays "get".
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, [](char c) { return toLowerAscii(c); });
  return op;
}

Error requestError(std::string_view method, std::string_view url_text, std::string_view cause) {
  return Error{operationName(method) + " " + quote(url_text) + ": " + std::string(cause)};
}

std::string hostHeader(const url::Url& u) {
  std::string host = withoutEmptyPort(u.Host);
  if (!host.empty() && host.front() == '[') {
    const auto zone = host.find('%');
    const auto close = host.find(']');
    if (zone != std::string::npos && close != std::string::npos && zone < close) {
      // Removes from "%" up to but not including "]": "[fe80::1%eth0]:8080" becomes
      // "[fe80::1]:8080".
      host.erase(zone, close - zone);
    }
  }
  return host;
}

Result<void> checkHeaderBytes(const HeaderSet& headers) {
  for (const auto& [name, values] : headers) {
    if (!isToken(name)) return fail("net/http: invalid header field name " + quote(name));
    for (const auto value : values) {
      if (!validHeaderValue(value)) {
        return fail("net/http: invalid header field value for " + quote(name));
      }
    }
  }
  return ok();
}

Result<void> checkSendable(const Request& r) {
  const bool is_http = r.Url.Scheme == "http" || r.Url.Scheme == "https";
  // A set whose filler checked every byte already (an event's, while its JSON was read) is not
  // walked again.
  if (is_http && !r.Headers.checked()) {
    if (auto valid = checkHeaderBytes(r.Headers); !valid) return valid;
  }
  if (!is_http) return fail("unsupported protocol scheme " + quote(r.Url.Scheme));
  if (r.Url.Host.empty()) return fail("http: no Host in request URL");
  return ok();
}

Result<void> checkHttp2(const Request& r) {
  if (const auto v = find(r.Headers, "Connection")) {
    if (v->size() > 1 ||
        (!equalFoldAscii((*v)[0], "close") && !equalFoldAscii((*v)[0], "keep-alive"))) {
      return fail("http2: invalid Connection request header: " + quoteList(*v));
    }
  }
  if (const auto v = find(r.Headers, "Transfer-Encoding")) {
    if (v->size() > 1 || (!(*v)[0].empty() && (*v)[0] != "chunked")) {
      return fail("http2: invalid Transfer-Encoding request header: " + quoteList(*v));
    }
  }
  if (const auto v = find(r.Headers, "Upgrade")) {
    if (!(*v)[0].empty() && (*v)[0] != "chunked") {
      return fail("http2: invalid Upgrade request header: " + quoteList(*v));
    }
  }
  return ok();
}

void buildRequestHead(const Request& r, const HeadOptions& options, RequestHead& out) {
  const std::string_view method = r.Method.empty() ? std::string_view("GET") : r.Method;
  out.HeadMethod = method == "HEAD";
  out.SendBody = !out.HeadMethod && !r.Body.empty();
  const bool send_length = !out.HeadMethod && (!r.Body.empty() || lengthAlways(method));
  out.AddedGzip = addsGzip(r, out.HeadMethod);
  out.CloseConnection = false;
  out.ExpectContinue = false;
  if (const auto connection = find(r.Headers, "Connection")) {
    out.CloseConnection = hasToken(*connection, "close");
  }
  if (const auto expect = find(r.Headers, "Expect")) {
    out.ExpectContinue = out.SendBody && hasToken(*expect, "100-continue");
  }

  const std::string host = hostHeader(r.Url);
  const std::string target = url::requestUri(r.Url);
  std::size_t size = 128 + method.size() + 2 * host.size() + target.size() +
                     options.DefaultUserAgent.size() + options.ProxyAuthorization.size();
  for (const auto& [name, values] : r.Headers) {
    for (const auto& value : values) size += name.size() + value.size() + 4;
  }
  size += r.Fixed.Name.size() + r.Fixed.Value.size() + 4;
  std::string& b = out.Bytes;
  b.clear();
  b.reserve(size);

  b.append(method).push_back(' ');
  if (options.AbsoluteTarget) b.append(r.Url.Scheme).append("://").append(host);
  b.append(target).append(" HTTP/1.1\r\n");
  appendLine(b, "Host", host);
  if (const auto ua = find(r.Headers, "User-Agent")) {
    if (!(*ua)[0].empty()) appendLine(b, "User-Agent", trimBlanks((*ua)[0]));
  } else {
    appendLine(b, "User-Agent", options.DefaultUserAgent);
  }
  std::array<char, 24> digits{};
  if (send_length) appendLine(b, "Content-Length", decimal(r.Body.size(), digits));
  forEachSetLine(
      r,
      [](std::string_view name) {
        return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
               name == "Transfer-Encoding" || name == "Trailer";
      },
      [&b](std::string_view name, std::string_view value) { appendLine(b, name, value); });
  if (options.AbsoluteTarget && !options.ProxyAuthorization.empty() &&
      !find(r.Headers, "Proxy-Authorization")) {
    appendLine(b, "Proxy-Authorization", options.ProxyAuthorization);
  }
  if (out.AddedGzip) appendLine(b, "Accept-Encoding", "gzip");
  b.append("\r\n");
}

HeaderFields http2Fields(const Request& r, std::string_view default_user_agent, bool& added_gzip) {
  const std::string_view method = r.Method.empty() ? std::string_view("GET") : r.Method;
  const bool head = method == "HEAD";
  added_gzip = addsGzip(r, head);
  HeaderFields fields;
  fields.reserve(r.Headers.size() + 5);
  if (const auto ua = find(r.Headers, "User-Agent")) {
    if (!(*ua)[0].empty()) fields.push_back({"user-agent", std::string(trimBlanks((*ua)[0]))});
  } else {
    fields.push_back({"user-agent", std::string(default_user_agent)});
  }
  if (!head && (!r.Body.empty() || lengthAlways(method))) {
    fields.push_back({"content-length", std::to_string(r.Body.size())});
  }
  // HTTP/2 allows TE only as "trailers" (a server resets any other value with PROTOCOL_ERROR),
  // and it has no transfer codings for the rest of a list to name. So the one thing a TE header
  // can say here survives: a "trailers" element anywhere in its values sends "te: trailers"
  // once, in the header's place; a TE without one is left out.
  const auto te = find(r.Headers, "Te");
  bool te_trailers = te && hasToken(*te, "trailers");
  forEachSetLine(
      r,
      [](std::string_view name) {
        return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
               name == "Connection" || name == "Proxy-Connection" || name == "Keep-Alive" ||
               name == "Transfer-Encoding" || name == "Upgrade";
      },
      [&fields, &te_trailers](std::string_view name, std::string_view value) {
        if (name == "Te") {
          if (std::exchange(te_trailers, false)) fields.push_back({"te", "trailers"});
          return;
        }
        fields.push_back({toLowerAscii(name), std::string(value)});
      });
  if (added_gzip) fields.push_back({"accept-encoding", "gzip"});
  return fields;
}

}  // namespace larkspur::http
