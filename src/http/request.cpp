#include "http/request.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/base64.h"
#include "base/quote.h"

namespace larkspur::http {
namespace {

bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimBlanks(std::string_view v) {
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = v.find_last_not_of(" \t");
  return v.substr(first, last - first + 1);
}

// Whether a comma-separated list value holds token, compared without regard to case.
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (equalFold(trimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

const std::vector<std::string>* find(const Header& header, const std::string& name) {
  const auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// A list of values as `["a" "b"]`, the form the HTTP/2 refusals show.
std::string quoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(values[i]);
  }
  return out + "]";
}

bool startsWithName(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         equalFold(line.substr(0, name.size()), name);
}

std::string withoutEmptyPort(std::string host) {
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host;
}

// The header set in byte order of names, values trimmed: the request's headers without those
// we write ourselves or never send, plus Authorization from the URL's user information.
void appendHeaderSet(std::vector<std::pair<std::string, std::string>>& lines, const Request& r) {
  Header set = r.Headers;
  for (const char* name :
       {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    set.erase(name);
  }
  if (r.Url.User && find(set, "Authorization") == nullptr) {
    set["Authorization"] = {"Basic " +
                            base64(r.Url.User->Username + ":" + r.Url.User->Password.value_or(""))};
  }
  for (const auto& [name, values] : set) {
    for (const auto& value : values) lines.emplace_back(name, trimBlanks(value));
  }
}

// Renders (name, value) lines as libcurl list entries, then the suppression entries.
std::vector<std::string> renderLines(const std::vector<std::pair<std::string, std::string>>& lines,
                                     std::vector<std::string> suppress) {
  // libcurl turns "Name;" into "Name:" without the blank and drops "Name: " entirely, so a line
  // with an empty value rides behind the previous line of our own list, joined by CR LF, which
  // libcurl passes through. Host always comes first, so there is a previous line.
  std::vector<std::string> out;
  for (const auto& [name, value] : lines) {
    if (value.empty() && !out.empty()) {
      out.back().append("\r\n").append(name).append(": ");
    } else {
      out.push_back(std::string(name).append(": ").append(value));
    }
  }
  // libcurl adds these lines of its own unless our list names them.
  for (const std::string_view name :
       {"Accept", "Expect", "Content-Type", "Proxy-Connection", "Transfer-Encoding"}) {
    const bool standalone = std::any_of(out.begin(), out.end(), [&](const std::string& line) {
      return startsWithName(line, name);
    });
    if (!standalone) suppress.push_back(std::string(name).append(":"));
  }
  out.insert(out.end(), suppress.begin(), suppress.end());
  return out;
}

}  // namespace

bool validToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!validToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = lower(c);
    }
    upper = c == '-';
  }
  return out;
}

void addHeader(Header& header, std::string_view name, std::string value) {
  header[canonicalHeaderKey(name)].push_back(std::move(value));
}

Result<Request> newRequest(std::string_view method, std::string_view url_text, std::string body) {
  if (!method.empty() && !validToken(method)) {
    return fail("net/http: invalid method " + quote(method));
  }
  auto parsed = url::parse(url_text);
  if (!parsed) return parsed.error();
  Request r;
  r.Method = std::string(method);
  r.Url = std::move(*parsed);
  r.Url.Host = withoutEmptyPort(std::move(r.Url.Host));
  r.Body = std::move(body);
  return r;
}

std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, lower);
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
      host.erase(zone, close - zone);
    }
  }
  return host;
}

Result<void> checkSendable(const Request& r) {
  const bool is_http = r.Url.Scheme == "http" || r.Url.Scheme == "https";
  if (is_http) {
    for (const auto& [name, values] : r.Headers) {
      if (!validToken(name)) return fail("net/http: invalid header field name " + quote(name));
      for (const auto& value : values) {
        if (!validHeaderValue(value)) {
          return fail("net/http: invalid header field value for " + quote(name));
        }
      }
    }
  }
  if (!is_http) return fail("unsupported protocol scheme " + quote(r.Url.Scheme));
  if (r.Url.Host.empty()) return fail("http: no Host in request URL");
  return ok();
}

Result<void> checkHttp2(const Request& r) {
  if (const auto* v = find(r.Headers, "Connection")) {
    if (v->size() > 1 || (!equalFold((*v)[0], "close") && !equalFold((*v)[0], "keep-alive"))) {
      return fail("http2: invalid Connection request header: " + quoteList(*v));
    }
  }
  if (const auto* v = find(r.Headers, "Transfer-Encoding")) {
    if (v->size() > 1 || (!(*v)[0].empty() && (*v)[0] != "chunked")) {
      return fail("http2: invalid Transfer-Encoding request header: " + quoteList(*v));
    }
  }
  if (const auto* v = find(r.Headers, "Upgrade")) {
    if (!(*v)[0].empty() && (*v)[0] != "chunked") {
      return fail("http2: invalid Upgrade request header: " + quoteList(*v));
    }
  }
  return ok();
}

WireForm buildWireForm(const Request& r, const WireOptions& options) {
  WireForm w;
  w.Method = r.Method.empty() ? "GET" : r.Method;
  const bool head = w.Method == "HEAD";
  const bool length_always = w.Method == "POST" || w.Method == "PUT" || w.Method == "PATCH";
  if (head) {
    // libcurl waits for a body after a HEAD sent as a custom method; its own HEAD mode does not.
    w.NoBody = true;
  } else if (!r.Body.empty() || length_always) {
    w.SendBody = true;
    w.CustomMethod = w.Method != "POST";
  } else {
    w.CustomMethod = w.Method != "GET";
  }

  const std::string host = hostHeader(r.Url);
  w.ConnectUrl = r.Url.Scheme + "://" + withoutEmptyPort(r.Url.Host) + "/";
  w.Target = url::requestUri(r.Url);
  if (options.AbsoluteTarget) w.Target = r.Url.Scheme + "://" + host + w.Target;

  // Lines in sending order as (name, trimmed value). Suppression entries go apart, at the end.
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> suppress;
  lines.emplace_back("Host", host);

  if (const auto* ua = find(r.Headers, "User-Agent")) {
    if ((*ua)[0].empty()) {
      suppress.emplace_back("User-Agent:");
    } else {
      lines.emplace_back("User-Agent", trimBlanks((*ua)[0]));
    }
  } else {
    lines.emplace_back("User-Agent", options.DefaultUserAgent);
  }

  if (!head && (!r.Body.empty() || length_always)) {
    lines.emplace_back("Content-Length", std::to_string(r.Body.size()));
  }

  appendHeaderSet(lines, r);

  if (options.AbsoluteTarget && options.ProxyAuthorization &&
      find(r.Headers, "Proxy-Authorization") == nullptr) {
    lines.emplace_back("Proxy-Authorization", *options.ProxyAuthorization);
  }

  const auto* accept_encoding = find(r.Headers, "Accept-Encoding");
  if (!head && find(r.Headers, "Range") == nullptr &&
      (accept_encoding == nullptr || (*accept_encoding)[0].empty())) {
    lines.emplace_back("Accept-Encoding", "gzip");
    w.AddedGzip = true;
  }

  w.Lines = renderLines(lines, suppress);

  w.Tunnel.push_back("User-Agent: " + std::string(options.DefaultUserAgent));
  if (options.ProxyAuthorization) {
    w.Tunnel.push_back("Proxy-Authorization: " + *options.ProxyAuthorization);
  }
  w.Tunnel.emplace_back("Proxy-Connection:");

  if (const auto* connection = find(r.Headers, "Connection")) {
    w.CloseConnection = hasToken(*connection, "close");
  }
  return w;
}

}  // namespace larkspur::http
