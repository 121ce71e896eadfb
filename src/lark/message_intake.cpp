// The door for chat messages: each event becomes text and a route context,
// and what the bridge must not act on is dropped before any session is
// touched.

#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "lark/pipeline_text.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

// The result points into the envelope, or at a shared null value when there is no event, so it
// must not outlive the envelope. Callers test is_object(), which covers both the missing and the
// malformed event.
const Json& eventBody(const Json& envelope) {
  static const Json empty;
  if (!envelope.is_object()) return empty;
  auto it = envelope.find("event");
  return it == envelope.end() ? empty : *it;
}

}  // namespace

LarkMessageRouter::LarkMessageRouter(std::shared_ptr<LarkReplyBridge> bridge,
                                     std::shared_ptr<session::Manager> manager)
    : bridge_(std::move(bridge)), manager_(std::move(manager)),
      ownRegistry_(std::make_shared<LarkMessageRegistry>()),
      lanes_(std::make_unique<LarkChatLanes>(kLarkChatLaneWorkers)) {}

// The manager's registry wins when it is of this type, so that the router and the manager see the
// same ids. With no manager, or a registry of another type, the router falls back to its own.
std::shared_ptr<LarkMessageRegistry> LarkMessageRouter::Registry() const {
  if (manager_) {
    if (auto r = std::dynamic_pointer_cast<LarkMessageRegistry>(manager_->ChatMessageRegistry())) return r;
  }
  return ownRegistry_;
}

// The router must already be owned by a shared_ptr, or weak_from_this() yields nothing to lock.
// The handlers hold it weakly: an event that comes after the router is gone is answered with an
// empty result. Handlers of base other than the three set here are kept.
LarkEventHandlers LarkMessageRouter::EventHandlers(LarkEventHandlers base) {
  std::weak_ptr<LarkMessageRouter> weak = weak_from_this();
  using Handle = Error (LarkMessageRouter::*)(const Context&, const Json&);
  auto wrap = [weak](Handle h) -> EventHandler {
    return [weak, h](const Context& ctx, const Json& envelope) -> Result<std::optional<Json>> {
      auto self = weak.lock();
      if (!self) return std::optional<Json>();
      if (Error err = ((*self).*h)(ctx, envelope)) return err;
      return std::optional<Json>();
    };
  };
  base.MessageReceive = [weak](const Context& ctx, const Json& envelope) -> Result<std::optional<Json>> {
    auto self = weak.lock();
    // A message taken by its chat's lane is answered at once. The lane later calls
    // HandleP2MessageReceive itself, and an error from there is logged, not returned to the
    // event's sender.
    if (!self || self->deferToChatLane(ctx, envelope)) return std::optional<Json>();
    if (Error err = self->HandleP2MessageReceive(ctx, envelope)) return err;
    return std::optional<Json>();
  };
  base.LegacyMessageReceive = wrap(&LarkMessageRouter::HandleP1MessageReceive);
  base.BotAdded = wrap(&LarkMessageRouter::HandleP2ChatMemberBotAdded);
  return base;
}

// An empty Error means the event is done with, whether it was routed or dropped; only a failed
// route or a failed reply comes back as an error. The checks that need nothing but the event come
// before those that may ask for the bot's identity.
Error LarkMessageRouter::HandleP2MessageReceive(const Context& ctx, const Json& envelope) {
  const Json& event = eventBody(envelope);
  if (!event.is_object() || !event.contains("message") || !event["message"].is_object()) return Error();
  const Json& message = event["message"];
  const std::string messageType = LarkJsonText(message, {"message_type"});
  LarkExtractedContent content = ExtractLarkIncomingMessage(LarkJsonText(message, {"content"}), messageType);
  const bool hasMentions = message.contains("mentions") && message["mentions"].is_array() &&
                           !message["mentions"].empty();

  LarkCallContext cctx{ctx, std::nullopt};
  // A card without text or without any mention cannot be for the bot, which is known here without
  // asking who the bot is. The cards that remain must mention the bot itself, checked once the
  // route context is built.
  if (messageType == "interactive" && (content.Text.empty() || !hasMentions)) return Error();
  if (IsOwnLarkMessage(cctx, LarkJsonText(event, {"sender", "sender_id", "open_id"}),
                       LarkJsonText(event, {"sender", "sender_type"}))) {
    return Error();
  }
  if (ShouldIgnoreIncomingText(content.Text, bridge_->Settings().IgnoreMessagePrefix())) return Error();

  LarkRouteContext rc = RouteContextFromMessageEvent(event);
  if (messageType == "interactive" && !RouteContextMentionsBot(cctx, rc)) return Error();

  cctx.TopicReply = rc.TopicReply();
  // Must come before the gate, which reads the assistant name and the non-human mark that this
  // step puts into the route context.
  rc = PrepareAssistantRoute(cctx, content.Text, rc);
  if (!GateMessage(cctx, content.Text, rc).Pass()) return Error();

  log::Printf("lark message intake received P2 message={} chat={} chat_type={} msg_type={} text_len={} attachments={}",
              rc.MessageID, rc.ChatID, rc.ChatType, messageType, content.Text.size(), content.Attachments.size());

  // A message with no content of its own still goes on when it replies to a parent. Without a
  // parent there is nothing to route: the three types below get a reply saying so, the others end
  // silently.
  if (content.Text.empty() && content.Attachments.empty() && TrimUnicodeSpace(rc.ParentID).empty()) {
    if (messageType == "post" || messageType == "share_chat" || messageType == "share_user") {
      return bridge_->ReplyLarkText(cctx, rc.MessageID, kUnreadableContentText);
    }
    return Error();
  }

  markLarkMessageProcessing(cctx, rc.MessageID);
  LarkRouteResult routed = RouteIncomingWithContext(cctx, content.Text, content.Attachments, std::nullopt, rc);
  // Whatever came of it, its frame is answered now and the message is done.
  markHandled(rc.MessageID);
  if (routed.Err) {
    log::Printf("lark message intake failed to route message {}: {}", rc.MessageID, routed.Err.message());
    return routed.Err;
  }
  log::Printf("lark message intake routed message {} to {}", rc.MessageID, routed.SessionID);
  return Error();
}

Error LarkMessageRouter::HandleP1MessageReceive(const Context& ctx, const Json& envelope) {
  const Json& event = eventBody(envelope);
  if (!event.is_object()) return Error();
  // The text without the bot's mention is preferred; the full text is the fallback when that field
  // is missing or blank.
  std::string text = TrimUnicodeSpace(LarkJsonText(event, {"text_without_at_bot"}));
  if (text.empty()) text = TrimUnicodeSpace(LarkJsonText(event, {"text"}));
  if (text.empty() || ShouldIgnoreIncomingText(text, bridge_->Settings().IgnoreMessagePrefix())) return Error();

  LarkRouteContext rc = RouteContextFromLegacyMessageEvent(event);
  // The legacy event carries no sender type, and the bot's own messages do
  // not come back through it: its sender is not compared with the bot, which
  // would cost a bot-information request per message until the bot is known.
  LarkCallContext cctx{ctx, std::nullopt};
  rc = PrepareAssistantRoute(cctx, text, rc);
  if (!GateMessage(cctx, text, rc).Pass()) return Error();

  log::Printf("lark message intake received P1 message={} chat={} chat_type={} msg_type={} mention={} text_len={}",
              rc.MessageID, rc.ChatID, rc.ChatType, LarkJsonText(event, {"msg_type"}), rc.Mentioned, text.size());
  markLarkMessageProcessing(cctx, rc.MessageID);
  LarkRouteResult routed = RouteIncomingWithContext(cctx, text, {}, std::nullopt, rc);
  markHandled(rc.MessageID);
  if (routed.Err) {
    log::Printf("lark message intake failed to route P1 message {}: {}", rc.MessageID, routed.Err.message());
    return routed.Err;
  }
  log::Printf("lark message intake routed P1 message {} to {}", rc.MessageID, routed.SessionID);
  return Error();
}

// The reaction is a courtesy to the sender: a failure is logged and the message is routed all the
// same.
void LarkMessageRouter::markLarkMessageProcessing(const LarkCallContext& ctx, const std::string& message_id) {
  const auto& react = bridge_->Seams().addReaction;
  if (!react || message_id.empty()) return;
  if (Error err = react(ctx, message_id, kProcessingEmoji)) {
    log::Printf("lark message intake failed to add processing reaction message={} emoji={}: {}", message_id,
                kProcessingEmoji, err.message());
  }
}

// Keeps the bot from acting on what it sent itself. People are let through before the identity is
// asked for, as that may cost a request. When the sender id or the bot's identity is unknown the
// message counts as someone else's, so a failed identity lookup does not lose it.
bool LarkMessageRouter::IsOwnLarkMessage(const LarkCallContext& ctx, const std::string& sender_open_id,
                                         const std::string& sender_type) {
  if (TrimUnicodeSpace(sender_type) == "user") return false;
  const std::string sender = TrimUnicodeSpace(sender_open_id);
  if (sender.empty()) return false;
  auto [bot, known] = bridge_->CurrentBotIdentity(ctx);
  if (!known) return false;
  const std::string own = TrimUnicodeSpace(bot.OpenID);
  return !own.empty() && own == sender;
}

// A mention already settled in the route context, or an empty mention list, answers without the
// bot's identity. An unknown identity counts as not mentioned, so a message that needs a mention
// to pass is then dropped.
bool LarkMessageRouter::RouteContextMentionsBot(const LarkCallContext& ctx, const LarkRouteContext& rc) {
  if (rc.Mentioned) return true;
  if (rc.Mentions.empty()) return false;
  auto [bot, known] = bridge_->CurrentBotIdentity(ctx);
  if (!known) return false;
  const LarkBotIdentity trimmed = bot.Trimmed();
  for (const auto& m : rc.Mentions) {
    if (LarkMentionMatchesBot(m, trimmed)) return true;
  }
  return false;
}

// The first piece of a pipeline decides the session for the whole message; text that yields no
// pieces is resolved as it is, after cleaning.
std::string LarkMessageRouter::MentionModeSessionID(const LarkCallContext& ctx, const std::string& text,
                                                    const LarkRouteContext& rc) {
  const std::string cleaned = CleanLarkText(text);
  auto pieces = SplitLarkPipeline(cleaned);
  return ResolveSessionID(ctx, pieces.empty() ? cleaned : pieces.front(), rc);
}

// Marks a group message that mentions the developer but not the bot, when its session has
// assistant mode on. The copy returned carries either an assistant name or the non-human mark,
// never both set here; in every other case the context comes back unchanged. A context already
// marked is left alone.
LarkRouteContext LarkMessageRouter::PrepareAssistantRoute(const LarkCallContext& ctx, const std::string& text,
                                                          const LarkRouteContext& rc) {
  if (rc.AssistantNonHuman || !rc.AssistantName.empty() || !IsLarkGroupChatType(rc.ChatType) || !manager_) {
    return rc;
  }
  const std::string developer = TrimUnicodeSpace(bridge_->Settings().DeveloperOpenID());
  if (developer.empty()) return rc;
  // Mentioning the bot wins over mentioning the developer: such a message is addressed to the bot
  // directly and needs no assistant. This also spares the session lookup.
  if (RouteContextMentionsBot(ctx, rc) || !RouteContextMentionsOpenID(developer, rc)) return rc;
  const std::string sid = MentionModeSessionID(ctx, text, rc);
  auto got = manager_->GetSession(ctx.Ctx, sid);
  if (!got || !got->found || !got->value.AssistantModeEnabled) return rc;

  LarkRouteContext out = rc;
  const std::string senderType = TrimUnicodeSpace(rc.SenderType);
  // A missing sender type counts as a person, since legacy events carry none.
  if (senderType.empty() || senderType == "user") {
    // GateMessage takes a non-empty name as the sign that the assistant answers, so a fallback is
    // set before the lookup. A failed or blank lookup then changes the wording and not whether the
    // message passes.
    out.AssistantName = "他";
    if (const auto& lookup = bridge_->Seams().fetchUserDisplayName) {
      auto name = lookup(ctx, developer);
      if (!name) {
        log::Printf("lark assistant developer name lookup failed open_id={}: {}", developer, name.error().message());
      } else if (!TrimUnicodeSpace(*name).empty()) {
        out.AssistantName = TrimUnicodeSpace(*name);
      }
    }
  } else {
    out.AssistantNonHuman = true;
  }
  return out;
}

LarkGateVerdict LarkMessageRouter::GateMessage(const LarkCallContext& ctx, const std::string& text,
                                               const LarkRouteContext& rc) {
  LarkGateFacts f;
  // Without a manager the message is treated as not from a group and passes. This also guards the
  // session lookup below, which is reached for group messages only.
  f.GroupChat = manager_ && IsLarkGroupChatType(rc.ChatType);
  f.AssistantNonHuman = rc.AssistantNonHuman;
  f.AssistantNamed = !rc.AssistantName.empty();
  f.TopicReply = rc.TopicReply();
  if (LarkGateNeedsSession(f)) {
    f.SessionID = MentionModeSessionID(ctx, text, rc);
    // A non-human sender is dropped whatever the session's mode, so the lookup is skipped; the id
    // is still resolved for the log line.
    if (!f.SessionID.empty() && !f.AssistantNonHuman) {
      auto got = manager_->GetSession(ctx.Ctx, f.SessionID);
      // A failed lookup or an unknown session counts as mention mode off, which lets the message
      // through.
      f.SessionMentionMode = got && got->found && got->value.LarkMentionModeEnabled;
    }
  }
  // For example, a group message for a session with mention mode off passes without this check,
  // while a topic reply that resolves to no session needs it.
  if (LarkGateNeedsMentionCheck(f)) f.MentionsBot = RouteContextMentionsBot(ctx, rc);
  LarkGateVerdict verdict = GateLarkMessage(f);
  if (!verdict.Pass()) {
    log::Printf("lark message gate ignored message={} session={} reason={}", rc.MessageID, verdict.SessionID,
                LarkDropReasonText(verdict.Reason));
  }
  return verdict;
}

// With no developer configured any sender may act. Otherwise the ids must be equal after trimming,
// so a message without a sender id is refused.
bool LarkMessageRouter::senderMayAct(const LarkRouteContext& rc) const {
  const std::string developer = TrimUnicodeSpace(bridge_->Settings().DeveloperOpenID());
  return developer.empty() || TrimUnicodeSpace(rc.SenderOpenID) == developer;
}

// The result names no session and carries the reply's error, so a refusal that was delivered looks
// like success to the caller.
LarkRouteResult LarkMessageRouter::refuseNotDeveloper(const LarkCallContext& ctx, const LarkRouteContext& rc) {
  log::Printf("lark message router refused message={} chat={} sender={} reason=developer_only", rc.MessageID,
              rc.ChatID, rc.SenderOpenID);
  return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kDeveloperOnlyText)};
}

}  // namespace kivo::lark
