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

Session::Session(loop::EventLoop& loop, const SessionContext& context, SessionEnded ended)
    : context_(context),
      ended_(std::move(ended)),
      conn_(loop, context.Connector, context.Ws, *this) {}

std::unique_ptr<Session> connect(loop::EventLoop& loop, const SessionContext& context,
                                 SessionEnded ended) {
  auto session = std::make_unique<Session>(loop, context, std::move(ended));
  session->start();
  return session;
}

void Session::start() {
  context_.Logger.info("client connecting",
                       {log::text("url", url::redactAsWritten(context_.SubscribeUrl))});
  conn_.open(context_.SubscribeUrl);
}

void Session::onOpened() {
  opened_at_ = loop::Clock::now();
  context_.Logger.info("client connected",
                       {log::text("target", url::redactAsWritten(context_.Target))});
}

bool Session::onMessage(const ws::Message& message) {
  auto event = event::decodeEvent(message.Payload);
  if (!event) {
    context_.Logger.error("unmarshal event error", {log::error(event.error())});
    return true;
  }
  ReplaySlots* slots = context_.Slots;
  if (slots == nullptr) {
    context_.Replay(std::move(*event), {});
    return true;
  }
  if (!slots->tryTake()) {
    context_.Logger.warn("replay concurrency limit reached, dropping event",
                         {log::text("id", event->ID)});
    return false;
  }
  // The slot is given back when the replay ends, even if this session has ended by then.
  context_.Replay(std::move(*event), [slots] { slots->give(); });
  // With every slot taken, the next message would be dropped unless an answer that came in the
  // meantime frees one: the reader goes on in the next turn, after the loop has read the answers
  // waiting in their sockets. Reading never waits for a slot; it only lets epoll be asked once.
  return !slots->full();
}

void Session::onEnded(Error error, std::optional<ws::HttpAnswer> answer) {
  if (opened_at_) {
    return ended_(SessionEnd{wrap("read", error), loop::Clock::now() - *opened_at_});
  }
  if (!answer) return ended_(SessionEnd{wrap("dial", error), std::nullopt});
  const std::string& body = answer->Body;
  const std::string_view reason =
      trimUnicodeSpace(std::string_view{body}.substr(0, std::min(body.size(), kReasonLimit)));
  context_.Logger.error("server rejected connection",
                        {log::integer("status", answer->Status), log::text("reason", reason)});
  std::string text = "dial: " + error.Text + " (HTTP " + std::to_string(answer->Status) + ": ";
  text.append(reason).append(")");
  ended_(SessionEnd{Error{std::move(text)}, std::nullopt});
}

}  // namespace larkspur::relay
