// History retrieval: the channel's recent events fetched from the relay server and printed as
// indented JSON.
#pragma once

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

// Fetches the history with one GET through client and writes the printout plus "\n" to out;
// writes nothing on failure. `done` runs once with the outcome, on the client's loop thread, or
// inside this call when the URL is wrong. Errors: "parse server URL: %w", "fetch logs: %w",
// "decode logs: %w", "server error <status>: <start of the body, trimmed>".
void fetchLogs(http::Client& client, std::string_view server, std::string_view channel,
               std::FILE* out, FetchDone done);

}  // namespace larkspur::history
