#include "lark/reply_bridge.h"

#include "cards/text_limits.h"
#include "common/log.h"
#include "common/strings.h"
#include "screen/email_redaction.h"
#include "session/manager.h"

namespace kivo::lark {

bool LarkBotIdentity::HasAny() const {
  return !TrimUnicodeSpace(OpenID).empty() || !TrimUnicodeSpace(UserID).empty() ||
         !TrimUnicodeSpace(UnionID).empty();
}

LarkBotIdentity LarkBotIdentity::Trimmed() const {
  return {TrimUnicodeSpace(OpenID), TrimUnicodeSpace(UserID), TrimUnicodeSpace(UnionID)};
}

namespace {

LarkConnectionOptions connectionOptions(const LarkReplyBridgeOptions& o) {
  LarkConnectionOptions c;
  c.BaseURL = o.BaseURL;
  c.Send = o.Schedule.Send;
  c.PingEvery = o.PingEvery;
  c.RetryEvery = o.RetryEvery;
  c.Workers = o.Workers;
  return c;
}

}  // namespace

LarkReplyBridge::LarkReplyBridge(std::string app_id, std::string app_secret, std::shared_ptr<session::Manager> manager,
                                 std::string uploads_dir, LarkReplyBridgeOptions opts)
    : manager_(std::move(manager)), uploadsDir_(std::move(uploads_dir)),
      calls_(std::make_shared<LarkOpenPlatformCalls>(opts.BaseURL, opts.Schedule, uploadsDir_, settings_,
                                                     std::move(app_id), std::move(app_secret))),
      connection_(connectionOptions(opts), [calls = calls_] {
        return LarkAppCredentials{calls->AppID(), calls->AppSecret()};
      }) {
  fillSeams();
}

LarkReplyBridge::~LarkReplyBridge() { connection_.Stop(); }

void LarkReplyBridge::fillSeams() {
  LarkOpenPlatformCalls* c = calls_.get();
  seams_.replyText = [c](const LarkCallContext& x, const std::string& id, const std::string& t) {
    return c->ReplyTextToMessage(x, id, t);
  };
  seams_.addReaction = [c](const LarkCallContext& x, const std::string& id, const std::string& e) {
    return c->AddLarkMessageReaction(x, id, e);
  };
  seams_.createChat = [c](const LarkCallContext& x, const std::string& sid, const std::string& n,
                          const std::string& owner) { return c->CreateLarkChat(x, sid, n, owner); };
  seams_.createContactChat = [c](const LarkCallContext& x, const std::string& sid, const std::string& n,
                                 const std::vector<std::string>& m) { return c->CreateLarkContactChat(x, sid, n, m); };
  seams_.fetchUserDisplayName = [c](const LarkCallContext& x, const std::string& id) {
    return c->FetchLarkUserDisplayName(x, id);
  };
  seams_.fetchReferencedMessages = [c](const LarkCallContext& x, const std::string& id) {
    return c->FetchLarkReferencedMessages(x, id);
  };
  seams_.sendChatText = [c](const LarkCallContext& x, const std::string& id, const std::string& t) {
    return c->SendTextToChat(x, id, t);
  };
  seams_.removeBotFromChat = [c](const LarkCallContext& x, const std::string& id) {
    return c->RemoveLarkBotFromChat(x, id);
  };
  seams_.fetchBotIdentity = [c](const LarkCallContext& x) { return c->FetchLarkBotIdentity(x); };
  seams_.fetchChatMetadata = [c](const LarkCallContext& x, const std::string& id) {
    return c->FetchLarkChatMetadata(x, id);
  };
  seams_.downloadFile = [c](const LarkCallContext& x, const std::string& mid, const std::string& sid,
                            const LarkAttachmentRef& ref) { return c->DownloadLarkAttachment(x, mid, sid, ref); };
}

decltype(LarkBridgeSeams::fetchReferencedMessages) LarkReplyBridge::ReferencedMessagesSeam() const {
  // Decided from the current app id, so a bridge given its credentials after
  // it was built still reads replied-to messages.
  if (TrimUnicodeSpace(AppID()).rfind("cli_", 0) != 0) return {};
  return seams_.fetchReferencedMessages;
}

decltype(LarkBridgeSeams::fetchChatMetadata) LarkReplyBridge::ChatMetadataSeam() const {
  if (TrimUnicodeSpace(AppID()).rfind("cli_", 0) != 0) return {};
  return seams_.fetchChatMetadata;
}

void LarkReplyBridge::SetAppCredentials(const std::string& app_id, const std::string& app_secret) {
  calls_->SetAppCredentials(app_id, app_secret);
}

std::string LarkReplyBridge::AppID() const { return calls_->AppID(); }

bool LarkReplyBridge::Available() const { return manager_ && calls_->Configured(); }

std::string LarkReplyBridge::ConnectionStatus() const {
  if (!Available()) return "unconfigured";
  return connection_.Status();
}

Error LarkReplyBridge::Start(const Context& ctx) {
  if (!Available()) return Error();
  return connection_.Start(ctx);
}

Error LarkReplyBridge::ReplyLarkText(const LarkCallContext& ctx, const std::string& message_id,
                                     const std::string& text) {
  if (!seams_.replyText || message_id.empty()) return Error();
  return seams_.replyText(ctx, message_id, cards::TruncateForLark(screen::SanitizeForLarkAudit(text)));
}

Error LarkReplyBridge::ReplyLarkRawText(const LarkCallContext& ctx, const std::string& message_id,
                                        const std::string& text) {
  if (!seams_.replyText || message_id.empty()) return Error();
  return seams_.replyText(ctx, message_id, text);
}

std::pair<LarkBotIdentity, bool> LarkReplyBridge::CurrentBotIdentity(const LarkCallContext& ctx) {
  if (LarkBotIdentity cached = calls_->CachedBotIdentity().Trimmed(); cached.HasAny()) return {cached, true};
  const auto fetch = seams_.fetchBotIdentity;
  if (!fetch) return {{}, false};
  auto got = fetch(ctx);
  if (!got) {
    log::Printf("lark reply bridge failed to fetch bot identity: {}", got.error().message());
    return {{}, false};
  }
  LarkBotIdentity id = got->Trimmed();
  if (!id.HasAny()) {
    log::Printf("lark reply bridge fetched empty bot identity");
    return {{}, false};
  }
  calls_->RememberBotIdentity(id);
  return {id, true};
}

Result<session::LarkChatMetadata> LarkReplyBridge::LarkChatMetadata(const LarkCallContext& ctx,
                                                                    const std::string& chat_id) {
  if (seams_.fetchChatMetadata) return seams_.fetchChatMetadata(ctx, chat_id);
  return calls_->FetchLarkChatMetadata(ctx, chat_id);
}

}  // namespace kivo::lark
