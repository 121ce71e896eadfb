// Messages whose handling waits on long platform calls: a message with
// attachments is downloaded and typed on its chat's lane, and the messages of
// that chat that come while such work is under way follow it there, so that
// the chat's files and texts reach its session in the order they were sent
// while the frame workers go on with every other chat.

#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"

namespace kivo::lark {

bool LarkMessageRouter::deferToChatLane(const Context& ctx, const Json& envelope) {
  if (!envelope.is_object() || !envelope.contains("event")) return false;
  const Json& event = envelope["event"];
  if (!event.is_object() || !event.contains("message") || !event["message"].is_object()) return false;
  const Json& message = event["message"];
  const std::string chat = TrimUnicodeSpace(LarkJsonText(message, {"chat_id"}));
  if (chat.empty()) return false;

  std::weak_ptr<LarkMessageRouter> weak = weak_from_this();
  auto job = [weak, ctx, envelope] {
    auto self = weak.lock();
    if (!self) return;
    if (Error err = self->HandleP2MessageReceive(ctx, envelope)) {
      log::Printf("lark chat lanes message of chat lane failed: {}", err.message());
    }
  };
  const LarkExtractedContent content =
      ExtractLarkIncomingMessage(LarkJsonText(message, {"content"}), LarkJsonText(message, {"message_type"}));
  if (!content.Attachments.empty()) {
    lanes_->Submit(chat, std::move(job));
    return true;
  }
  return lanes_->SubmitIfBusy(chat, std::move(job));
}

}  // namespace kivo::lark
