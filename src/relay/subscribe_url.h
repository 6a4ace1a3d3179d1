// The WebSocket URL of a channel: the server URL with its path replaced by /subscribe/<channel>.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspur::relay {

// Parses the server URL and puts "/subscribe/" + channel (unchanged, escaped where a path needs it)
// in place of its path; scheme, user info, host, query and fragment stay. A server text that reads
// as a scheme and an opaque part ("host:8080") is written back as just that. Error: the parser's.
Result<std::string> subscribeUrl(std::string_view server, std::string_view channel);

}  // namespace larkspur::relay
