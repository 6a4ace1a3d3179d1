#include "history/fetch_logs.h"

#include <cstddef>
#include <limits>

#include "base/text.h"
#include "event/webhook_event.h"
#include "url/url.h"

namespace larkspur::history {
namespace {

// How much of an answer other than 200 makes it into the error text.
constexpr std::size_t kErrorBodyLimit = 512;

}  // namespace

Result<std::string> historyUrl(std::string_view server, std::string_view channel) {
  auto parsed = url::parse(server);
  if (!parsed) return wrap("parse server URL", parsed.error());
  url::Url u = std::move(*parsed);
  if (u.Scheme == "ws") {
    u.Scheme = "http";
  } else if (u.Scheme == "wss") {
    u.Scheme = "https";
  }
  return url::withPath(std::move(u), "/logs/" + std::string(channel));
}

namespace {

// What the answer makes of the history: the printout written to `out`, or the error.
Result<void> printHistory(Result<http::Response> response, std::FILE* out) {
  if (!response) return wrap("fetch logs", response.error());
  if (response->Status != 200) {
    return fail("server error " + std::to_string(response->Status) + ": " +
                std::string(trimUnicodeSpace(response->Body)));
  }
  auto list = event::decodeHistory(response->Body);
  if (!list) {
    // A body cut short by a failed read shows that failure rather than the JSON symptom.
    return wrap("decode logs", response->BodyError ? *response->BodyError : list.error());
  }
  const std::string printout = event::encodeHistory(*list) + "\n";
  // Errors while writing the printout are ignored.
  (void)std::fwrite(printout.data(), 1, printout.size(), out);
  (void)std::fflush(out);
  return ok();
}

}  // namespace

void fetchLogs(http::Client& client, std::string_view server, std::string_view channel,
               std::FILE* out, FetchDone done, std::size_t body_limit) {
  auto history_url = historyUrl(server, channel);
  if (!history_url) return done(history_url.error());
  auto request = http::newRequest("GET", *history_url, "");
  if (!request) return done(wrap("fetch logs", request.error()));

  http::SendOptions options;
  options.KeepBody = [](int status) {
    return status == 200 ? std::numeric_limits<std::size_t>::max() : kErrorBodyLimit;
  };
  options.BodyLimit = body_limit;
  client.send(std::move(*request), std::move(options),
              [out, done = std::move(done)](Result<http::Response> response) {
                done(printHistory(std::move(response), out));
              });
}

}  // namespace larkspur::history
