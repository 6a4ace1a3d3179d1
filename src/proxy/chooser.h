// How a client learns which proxy a URL goes through: a function, so that the HTTP and
// WebSocket clients need not know where the proxy settings come from.
#pragma once

#include <functional>
#include <optional>

#include "base/result.h"
#include "url/url.h"

namespace larkspur::proxy {

// Picks the proxy for a request URL (nullopt: direct), or fails with the cause of a refusal.
using Chooser = std::function<Result<std::optional<url::Url>>(const url::Url&)>;

}  // namespace larkspur::proxy
