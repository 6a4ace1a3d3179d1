#include "relay/session.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "url/url.h"

namespace larkspur::relay {
namespace {

// The reason logged for a refused upgrade: the start of the answer's body, trimmed.
constexpr std::size_t kReasonLimit = 512;

}  // namespace

SessionEnd connect(log::Logger& logger, const std::string& subscribe_url, std::string_view target,
                   ReplaySlots* slots, const SessionSeams& seams) {
  logger.info("client connecting", {log::text("url", url::redactText(subscribe_url))});

  ws::OpenResult opened = seams.Open(subscribe_url);
  if (!opened) {
    if (opened.Answer) {
      const std::string& body = opened.Answer->Body;
      const std::string_view reason =
          trimUnicodeSpace(std::string_view{body}.substr(0, std::min(body.size(), kReasonLimit)));
      logger.error("server rejected connection",
                   {log::integer("status", opened.Answer->Status), log::text("reason", reason)});
      std::string text =
          "dial: " + opened.Err.Text + " (HTTP " + std::to_string(opened.Answer->Status) + ": ";
      text.append(reason).append(")");
      return {Error{std::move(text)}, std::nullopt};
    }
    return {wrap("dial", opened.Err), std::nullopt};
  }

  ws::Connection& conn = *opened.Conn;
  const auto opened_at = seams.Now();
  logger.info("client connected", {log::text("target", url::redactText(target))});

  for (;;) {
    auto message = conn.readMessage();
    if (!message) {
      SessionEnd end{wrap("read", message.error()), seams.Now() - opened_at};
      conn.close();
      return end;
    }
    auto event = event::decodeEvent(message->Payload);
    if (!event) {
      logger.error("unmarshal event error", {log::error(event.error())});
      continue;
    }
    if (slots == nullptr) {
      seams.Replay(std::move(*event), {});
      continue;
    }
    if (!slots->tryTake()) {
      logger.warn("replay concurrency limit reached, dropping event", {log::text("id", event->ID)});
      continue;
    }
    seams.Replay(std::move(*event), [slots] { slots->give(); });
  }
}

}  // namespace larkspur::relay
