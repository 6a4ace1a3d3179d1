// History retrieval: the channel's recent events fetched from the relay server and printed as
// indented JSON.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace larkspur::history {

// The history URL for a server URL and a channel: ws -> http, wss -> https, the path replaced by
// "/logs/" and the channel (escaped as a path). Error: "parse server URL: <parser's error>".
Result<std::string> historyUrl(std::string_view server, std::string_view channel);

using FetchDone = std::function<void(Result<void>)>;

// The most a history answer may hold, on the wire and after gzip is undone: 256 MiB. The relay
// keeps a channel's most recent events, each of which it pushes as one WebSocket message, and a
// session takes no message over 256 MiB; webhook senders cap their payloads far lower (a few MiB
// at most), and our own relay keeps at most 256 MiB of events in all. A real answer stays well
// inside this, while a larger one (a gzip bomb, a body without end) would otherwise be held,
// decoded and printed in memory several times over; with the bound, -logs peaks near 0.5 GiB.
inline constexpr std::size_t kHistoryBodyLimit = std::size_t{256} << 20;

// Fetches the history with one GET through client and writes the printout plus "\n" to out;
// writes nothing on failure. `done` runs once with the outcome, on the client's loop thread, or
// inside this call when the URL is wrong. Errors: "parse server URL: %w", "fetch logs: %w" (an
// answer over body_limit bytes among them: "... http: response body larger than <n> bytes"),
// "decode logs: %w", "server error <status>: <start of the body, trimmed>".
void fetchLogs(http::Client& client, std::string_view server, std::string_view channel,
               std::FILE* out, FetchDone done, std::size_t body_limit = kHistoryBodyLimit);

}  // namespace larkspur::history
