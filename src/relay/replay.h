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
#include "http/request.h"
#include "log/logger.h"

namespace larkspur::relay {

// The target URL, read once at start-up: each event's request URL is the target without any
// trailing "/", then "?" and the event's query when it is not empty.
class ReplayTarget {
 public:
  explicit ReplayTarget(std::string_view target);

  // The target without its trailing "/".
  const std::string& text() const { return base_; }

  // The request for an event, as http::newRequest gives it for `url` (requestUrl() of the text
  // and `query`). When the query cannot change how the target reads (no "#", no control byte)
  // and the target itself parsed without a query or fragment, the target's parse is reused with
  // the query put in; otherwise `url` is parsed whole.
  Result<http::Request> request(std::string_view method, std::string_view query,
                                std::string_view url, std::string body) const;

 private:
  std::string base_;
  std::optional<url::Url> parsed_;
};

// Sends the event to the target through the client and returns at once. Logs exactly one of
// "replay build request error", "replay forward error" or "replay" (plus "replay event" at
// debug level before sending); `done` runs once afterwards, on every path. Never retried.
// The event is taken apart where it stands: its body, headers and texts move on to the request.
void replay(http::Client& client, log::Logger& log, const ReplayTarget& target,
            event::WebhookEvent&& event, std::function<void()> done);
// The same, reading the target text for this one call.
void replay(http::Client& client, log::Logger& log, std::string_view target,
            event::WebhookEvent&& event, std::function<void()> done);

// The request URL: the target without any trailing "/", then "?" and the query as it is when the
// query is not empty.
std::string requestUrl(std::string_view target, std::string_view query);
// The same, written into `url` (its buffer reused).
void requestUrl(std::string_view target, std::string_view query, std::string& url);

// Moves the event's header names and values into a request's header set, each name put into
// canonical form where it stands; names that meet in that form add up their values, in the order
// of the event's names. Into an empty set nothing is copied: the set takes over the event's text
// and lists (and what the decoder found about their bytes). Leaves the event's headers emptied.
void moveHeaders(std::optional<event::EventHeaders>& headers, http::HeaderSet& into);

// The headers as logged: every value of Authorization, Proxy-Authorization and Cookie (names in
// any case) shown as "***"; everything else as received.
std::optional<HeaderMap> maskedHeaders(const std::optional<event::EventHeaders>& headers);

}  // namespace larkspur::relay
