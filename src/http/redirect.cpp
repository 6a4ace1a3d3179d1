#include "http/redirect.h"

#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/quote.h"

namespace larkspur::http {
namespace {

// Whether sub is parent or a subdomain of it. An IPv6 literal is only ever equal to itself.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The dot check keeps "badh.com" from counting as a subdomain of "h.com".
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

Chain startChain(Request&& r) { return Chain{std::move(r)}; }

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<bool> followRedirect(Chain& chain, int status, std::string_view location) {
  if (!isRedirect(status) || location.empty()) return false;
  const Request& current = chain.current();
  const std::string& method = current.Method;

  auto resolved = url::resolve(current.Url, location);
  if (!resolved) {
    return requestError(
        chain.First.Method, url::toStringRedacted(current.Url),
        "failed to parse Location header " + quote(location) + ": " + resolved.error().Text);
  }

  Request next;
  bool with_body = true;
  if (status == 307 || status == 308) {
    next.Method = method;
  } else {
    next.Method = (method == "GET" || method == "HEAD") ? method : "GET";
    with_body = false;
  }
  next.Url = std::move(*resolved);
  if (!next.Url.Host.empty() && next.Url.Host.back() == ':') next.Url.Host.pop_back();
  next.Headers = chain.First.Headers;
  next.Fixed = chain.First.Fixed;

  if (!with_body) {
    for (const char* name :
         {"Content-Type", "Content-Encoding", "Content-Location", "Content-Language"}) {
      next.Headers.erase(name);
    }
  } else {
    next.Body = chain.First.Body;
  }

  if (!chain.StripSensitive && chain.First.Url.Host != next.Url.Host &&
      !isDomainOrSubdomain(toLowerAscii(url::hostname(next.Url)),
                           toLowerAscii(url::hostname(chain.First.Url)))) {
    chain.StripSensitive = true;
  }
  if (chain.StripSensitive) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                             "Proxy-Authorization", "Proxy-Authenticate"}) {
      next.Headers.erase(name);
    }
  }

  if (current.Url.Scheme == "https" && next.Url.Scheme == "http") {
    next.Headers.erase("Referer");
  } else if (!next.Headers.contains("Referer")) {
    url::Url referer = current.Url;
    referer.User.reset();
    next.Headers.set("Referer", {url::toString(referer)});
  }

  if (chain.Redirects >= kMaxRedirects) {
    return requestError(chain.First.Method, location, "stopped after 10 redirects");
  }
  ++chain.Redirects;
  chain.Redirected = std::make_unique<Request>(std::move(next));
  return true;
}

}  // namespace larkspur::http
