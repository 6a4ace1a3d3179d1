// WebhookEvent: one webhook request as the relay captured it, and its JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "event/event_headers.h"

namespace larkspur::event {

struct WebhookEvent {
  std::string ID;
  std::string Method;
  std::string Path;
  std::string Query;
  std::optional<EventHeaders> Headers;  // nullopt: absent (null); present and empty: {}
  std::optional<std::string> Body;      // nullopt: absent (null); raw bytes otherwise

  friend bool operator==(const WebhookEvent&, const WebhookEvent&) = default;
};

using EventList = std::optional<std::vector<WebhookEvent>>;  // nullopt: the JSON value null

// Decodes one WebSocket message: exactly one JSON value (an object or null) with optional white
// space around it. Errors describe what was found and at which byte offset.
Result<WebhookEvent> decodeEvent(std::string_view message);

// Decodes the first JSON value of a history body (an array of events or null); bytes after that
// value are ignored. Errors: "EOF" (nothing but white space), "unexpected EOF" (ends inside).
Result<EventList> decodeHistory(std::string_view body);

// The indented printout (two spaces a level), without a final line break.
std::string encodeHistory(const EventList& list);

}  // namespace larkspur::event
