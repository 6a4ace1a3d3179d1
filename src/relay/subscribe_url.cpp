#include "relay/subscribe_url.h"

#include <string>
#include <utility>

#include "url/url.h"

namespace larkspur::relay {

Result<std::string> subscribeUrl(std::string_view server, std::string_view channel) {
  auto parsed = url::parse(server);
  if (!parsed) return parsed.error();
  return url::withPath(std::move(*parsed), "/subscribe/" + std::string(channel));
}

}  // namespace larkspur::relay
