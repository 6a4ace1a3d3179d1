#include "relay/subscribe_url.h"

#include "url/url.h"

namespace larkspur::relay {

Result<std::string> subscribeUrl(std::string_view server, std::string_view channel) {
  auto parsed = url::parse(server);
  if (!parsed) return parsed.error();
  url::Url u = std::move(*parsed);
  u.Path = "/subscribe/";
  u.Path.append(channel);
  u.RawPath.clear();
  return url::toString(u);
}

}  // namespace larkspur::relay
