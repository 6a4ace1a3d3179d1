#include "relay/replay.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/header_name.h"
#include "base/recycled.h"
#include "base/version.h"

namespace larkspur::relay {
namespace {

bool isSecret(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kSecret = {"authorization",
                                                              "proxy-authorization", "cookie"};
  return std::any_of(kSecret.begin(), kSecret.end(),
                     [&](std::string_view secret) { return equalFoldAscii(secret, name); });
}

// The URL texts of replays that have ended, each kept for a coming event's own: the log needs a
// replay's text until its answer, and in a burst each event then writes it into a buffer it
// had already. One list per thread.
class SpareTexts {
 public:
  static std::string take() {
    std::vector<std::string>* texts = PerThread<List>::get();
    if (texts == nullptr || texts->empty()) return {};
    std::string text = std::move(texts->back());
    texts->pop_back();
    text.clear();
    return text;
  }
  static void give(std::string& text) {
    std::vector<std::string>* texts = PerThread<List>::get();
    if (texts == nullptr || texts->size() >= kKeep || text.capacity() <= std::string().capacity() ||
        text.capacity() > kLongest) {
      return;
    }
    texts->push_back(std::move(text));
  }

 private:
  static constexpr std::size_t kKeep = 256;
  static constexpr std::size_t kLongest = 4096;
  // Its own type, so that these texts have a list of their own on each thread.
  struct List : std::vector<std::string> {};
};

// What the answer is logged with, then the caller's completion. Too big for the callback's own
// storage, so it is made and dropped once per event, and its memory is recycled; its URL text
// goes back to the spare texts.
struct Outcome : Recycled<Outcome> {
  log::Logger* Log;
  std::string ID;
  std::string Method;
  std::string Url;  // as shown
  std::function<void()> Done;

  Outcome(log::Logger* log, std::string id, std::string method, std::string url,
          std::function<void()> done)
      : Log(log),
        ID(std::move(id)),
        Method(std::move(method)),
        Url(std::move(url)),
        Done(std::move(done)) {}
  Outcome(const Outcome&) = default;
  Outcome(Outcome&&) noexcept = default;
  Outcome& operator=(const Outcome&) = default;
  Outcome& operator=(Outcome&&) noexcept = default;
  ~Outcome() { SpareTexts::give(Url); }

  void operator()(const Result<http::Response>& result) const {
    if (!result) {
      Log->error("replay forward error",
                 {log::text("id", ID), log::text("url", Url), log::error(result.error())});
    } else {
      Log->info("replay", {log::text("id", ID), log::text("method", Method), log::text("url", Url),
                           log::integer("status", result->Status)});
    }
    if (Done) Done();
  }
};

}  // namespace

void requestUrl(std::string_view target, std::string_view query, std::string& url) {
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  url.clear();
  url.reserve(target.size() + 1 + query.size());
  url.append(target);
  if (!query.empty()) url.append("?").append(query);
}

std::string requestUrl(std::string_view target, std::string_view query) {
  std::string url;
  requestUrl(target, query, url);
  return url;
}

std::optional<HeaderMap> maskedHeaders(const std::optional<event::EventHeaders>& headers) {
  if (!headers) return std::nullopt;
  HeaderMap masked = headers->toMap();
  for (auto& [name, values] : masked) {
    if (values && isSecret(name)) std::fill(values->begin(), values->end(), "***");
  }
  return masked;
}

void moveHeaders(std::optional<event::EventHeaders>& headers, http::HeaderSet& into) {
  if (!headers) return;
  headers->canonicalizeNames();
  if (into.empty()) {
    // The event's text and lists become the request's, as they stand.
    into = http::HeaderSet(std::move(*headers));
    return;
  }
  for (const auto& [name, values] : *headers) {
    if (!values) continue;
    for (const auto value : *values) into.add(name, value);
  }
  *headers = event::EventHeaders();
}

ReplayTarget::ReplayTarget(std::string_view target) : base_(requestUrl(target, "")) {
  if (base_.find_first_of("?#") != std::string::npos) return;
  if (auto built = http::newRequest("", base_, {})) parsed_ = std::move(built->Url);
}

Result<http::Request> ReplayTarget::request(std::string_view method, std::string_view query,
                                            std::string_view url, std::string body) const {
  const bool plain_query = std::none_of(query.begin(), query.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '#' || b < 0x20 || b == 0x7F;
  });
  if (!parsed_ || !plain_query) return http::newRequest(method, url, std::move(body));
  return http::newRequest(method, *parsed_, query, std::move(body));
}

void replay(http::Client& client, log::Logger& log, std::string_view target,
            event::WebhookEvent&& event, std::function<void()> done) {
  replay(client, log, ReplayTarget(target), std::move(event), std::move(done));
}

void replay(http::Client& client, log::Logger& log, const ReplayTarget& target,
            event::WebhookEvent&& event, std::function<void()> done) {
  std::string url = SpareTexts::take();
  requestUrl(target.text(), event.Query, url);
  // The body moves into the request; the debug entry shows it from there.
  auto built = target.request(event.Method, event.Query, url,
                              event.Body ? std::move(*event.Body) : std::string());
  if (!built) {
    log.error("replay build request error", {log::text("id", event.ID), log::error(built.error())});
    if (done) done();
    return;
  }
  // Changed where it was built, then moved once, into the exchange.
  http::Request& request = *built;
  // The URL as logged, from the request's parse of it: no second parse.
  std::string shown_url = url::redactAsWritten(std::move(url), request.Url);
  if (log.enabled(log::Level::Debug)) {
    const auto shown_headers = maskedHeaders(event.Headers);
    log.debug("replay event", {log::text("id", event.ID), log::text("method", event.Method),
                               log::text("url", shown_url), log::headers("headers", shown_headers),
                               log::bytes("body", request.Body)});
  }

  moveHeaders(event.Headers, request.Headers);
  // Constants both, so the identification header costs no buffer; it replaces the event's own.
  request.Headers.erase(kClientHeader);
  request.Fixed = {kClientHeader, kVersion};

  client.send(std::move(request), {},
              Outcome(&log, std::move(event.ID), std::move(event.Method), std::move(shown_url),
                      std::move(done)));
}

}  // namespace larkspur::relay
