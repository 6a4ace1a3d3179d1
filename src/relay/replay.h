// Event replay: one webhook event turned into an HTTP request against the local target, with the
// outcome written to the log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/headers.h"
#include "event/webhook_event.h"
#include "http/client.h"
#include "log/logger.h"

namespace larkspur::relay {

// Sends the event to the target through the client and returns at once. Logs exactly one of
// "replay build request error", "replay forward error" or "replay" (plus "replay event" at
// debug level before sending); `done` runs once afterwards, on every path. Never retried.
void replay(http::Client& client, log::Logger& log, std::string_view target,
            event::WebhookEvent event, std::function<void()> done);

// The request URL: the target without any trailing "/", then "?" and the query as it is when the
// query is not empty.
std::string requestUrl(std::string_view target, std::string_view query);

// The headers as logged: every value of Authorization, Proxy-Authorization and Cookie (names in
// any case) shown as "***"; everything else as received.
std::optional<HeaderMap> maskedHeaders(const std::optional<HeaderMap>& headers);

}  // namespace larkspur::relay
