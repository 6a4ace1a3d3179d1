// Which proxy, if any, a request goes through: read from the environment once per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace larkspur::proxy {

// The environment variables that matter, as read (empty when unset).
struct Settings {
  std::string HttpProxy;   // HTTP_PROXY, else http_proxy
  std::string HttpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string NoProxy;     // NO_PROXY, else no_proxy
  bool Cgi = false;        // REQUEST_METHOD is set
};

// Reads the settings through `getenv_fn` (a seam for tests).
Settings readSettings(const std::function<const char*(const char*)>& getenv_fn);

// The process's settings: read from the real environment at the first call, then kept.
const Settings& processSettings();

// The proxy for a request URL (scheme http/https; callers map ws->http and wss->https first), or
// nullopt for a direct connection. "localhost", loopback addresses and hosts that NO_PROXY covers
// go direct. A proxy value without a usable scheme is read as "http://" + value; a value that does
// not parse even so means a direct connection. Fails with "refusing to use HTTP_PROXY value in
// CGI environment" when Cgi is set, the scheme is http and an http proxy is configured.
Result<std::optional<url::Url>> proxyFor(const Settings& settings, const url::Url& request);

// True when the NO_PROXY list covers host and port: "*" covers everything; "name" covers the name
// and its subdomains, ".name" and "*.name" only subdomains; IP addresses and CIDR ranges cover
// addresses; an entry's ":port" must equal `port`. `host` has no brackets; `port` is the request's
// port with the scheme's default filled in. Letter case and surrounding blanks do not count.
bool excluded(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace larkspur::proxy
