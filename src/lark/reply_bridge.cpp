#include "lark/reply_bridge.h"

#include "common/log.h"
#include "common/strings.h"
#include "session/manager.h"

namespace kivo::lark {

const char* const kDefaultAutoSummaryPrompt =
    "请用对用户阅读友好的方式，总结上一轮输出内容。要求精简但不要遗漏主要结论、已完成事项、关键文件或下一步动作。不要复述无关日志。";

namespace {

Result<std::optional<Json>> noResponse(const Context&, const Json&) { return std::optional<Json>(); }

std::map<std::string, LarkStartPreset> copyPresets(const std::map<std::string, LarkStartPreset>& in) {
  std::map<std::string, LarkStartPreset> out;
  for (const auto& [code, preset] : in) out[code] = LarkStartPreset{preset.Commands};
  return out;
}

}  // namespace

bool LarkBotIdentity::HasAny() const {
  return !TrimUnicodeSpace(OpenID).empty() || !TrimUnicodeSpace(UserID).empty() ||
         !TrimUnicodeSpace(UnionID).empty();
}

LarkBotIdentity LarkBotIdentity::Trimmed() const {
  return {TrimUnicodeSpace(OpenID), TrimUnicodeSpace(UserID), TrimUnicodeSpace(UnionID)};
}

LarkReplyBridge::LarkReplyBridge(std::string app_id, std::string app_secret, std::shared_ptr<session::Manager> manager,
                                 std::string uploads_dir, LarkReplyBridgeOptions opts)
    : opts_(std::move(opts)), manager_(std::move(manager)), uploadsDir_(std::move(uploads_dir)),
      appID_(std::move(app_id)), appSecret_(std::move(app_secret)), autoSummaryPrompt_(kDefaultAutoSummaryPrompt) {
  if (!appID_.empty() && !appSecret_.empty()) {
    apiClient_ = std::make_shared<OpenPlatformClient>(opts_.BaseURL, appID_, appSecret_, opts_.Schedule);
  }
  fillSeams();
}

LarkReplyBridge::~LarkReplyBridge() { Stop(); }

void LarkReplyBridge::fillSeams() {
  seams_.replyText = [this](const LarkCallContext& c, const std::string& id, const std::string& t) {
    return ReplyTextToMessage(c, id, t);
  };
  seams_.addReaction = [this](const LarkCallContext& c, const std::string& id, const std::string& e) {
    return AddLarkMessageReaction(c, id, e);
  };
  seams_.createChat = [this](const LarkCallContext& c, const std::string& sid, const std::string& n,
                             const std::string& owner) { return CreateLarkChat(c, sid, n, owner); };
  seams_.createContactChat = [this](const LarkCallContext& c, const std::string& sid, const std::string& n,
                                    const std::vector<std::string>& m) { return CreateLarkContactChat(c, sid, n, m); };
  seams_.fetchUserDisplayName = [this](const LarkCallContext& c, const std::string& id) {
    return FetchLarkUserDisplayName(c, id);
  };
  seams_.fetchReferencedMessages = [this](const LarkCallContext& c, const std::string& id) {
    return FetchLarkReferencedMessages(c, id);
  };
  seams_.sendChatText = [this](const LarkCallContext& c, const std::string& id, const std::string& t) {
    return SendTextToChat(c, id, t);
  };
  seams_.removeBotFromChat = [this](const LarkCallContext& c, const std::string& id) {
    return RemoveLarkBotFromChat(c, id);
  };
  seams_.fetchBotIdentity = [this](const LarkCallContext& c) { return FetchLarkBotIdentity(c); };
  seams_.fetchChatMetadata = [this](const LarkCallContext& c, const std::string& id) {
    return FetchLarkChatMetadata(c, id);
  };
  seams_.downloadFile = [this](const LarkCallContext& c, const std::string& mid, const std::string& sid,
                               const LarkAttachmentRef& ref) { return DownloadLarkAttachment(c, mid, sid, ref); };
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

void LarkReplyBridge::SetStartPresets(const std::map<std::string, LarkStartPreset>& presets) {
  std::lock_guard lk(mu_);
  startPresets_ = copyPresets(presets);
}

void LarkReplyBridge::SetNamePresets(const std::map<std::string, LarkStartPreset>& presets) {
  std::lock_guard lk(mu_);
  namePresets_ = copyPresets(presets);
}

void LarkReplyBridge::SetCustomShortcuts(const std::vector<LarkShortcut>& shortcuts) {
  std::lock_guard lk(mu_);
  customShortcuts_ = shortcuts;
}

void LarkReplyBridge::SetWorkspaceOptions(const std::vector<session::WorkspaceOption>& options) {
  auto normalized = session::NormalizeWorkspaceOptions(options);
  std::lock_guard lk(mu_);
  workspaceOptions_ = std::move(normalized);
}

void LarkReplyBridge::SetDeveloperOpenID(const std::string& open_id) {
  std::lock_guard lk(mu_);
  developerOpenID_ = TrimUnicodeSpace(open_id);
}

void LarkReplyBridge::SetDefaultStartSessionName(const std::string& name) {
  std::lock_guard lk(mu_);
  defaultStartSessionName_ = TrimUnicodeSpace(name);
}

void LarkReplyBridge::SetSessionChatPrefix(const std::string& prefix) {
  // The prefix keeps its separating blank; only a blank one restores the default.
  std::lock_guard lk(mu_);
  sessionChatPrefix_ = TrimUnicodeSpace(prefix).empty() ? std::string(kDefaultSessionChatPrefix) : prefix;
}

void LarkReplyBridge::SetIgnoreMessagePrefix(const std::string& prefix) {
  std::string p = TrimUnicodeSpace(prefix);
  std::lock_guard lk(mu_);
  ignoreMessagePrefix_ = p.empty() ? std::string(kDefaultIgnoreMessagePrefix) : p;
}

void LarkReplyBridge::SetAutoSummaryPrompt(const std::string& prompt) {
  std::string p = TrimUnicodeSpace(prompt);
  std::lock_guard lk(mu_);
  autoSummaryPrompt_ = p.empty() ? std::string(kDefaultAutoSummaryPrompt) : p;
}

void LarkReplyBridge::SetAppCredentials(const std::string& app_id, const std::string& app_secret) {
  std::lock_guard lk(mu_);
  appID_ = TrimUnicodeSpace(app_id);
  appSecret_ = app_secret;
  if (!appID_.empty() && !appSecret_.empty()) {
    apiClient_ = std::make_shared<OpenPlatformClient>(opts_.BaseURL, appID_, appSecret_, opts_.Schedule);
  } else {
    apiClient_.reset();
  }
  botIdentity_ = {};
}

void LarkReplyBridge::SetEventHandlers(LarkEventHandlers handlers) {
  std::lock_guard lk(mu_);
  handlers_ = std::move(handlers);
}

std::string LarkReplyBridge::SessionChatPrefix() const {
  std::lock_guard lk(mu_);
  return sessionChatPrefix_;
}
std::string LarkReplyBridge::IgnoreMessagePrefix() const {
  std::lock_guard lk(mu_);
  return ignoreMessagePrefix_;
}
std::string LarkReplyBridge::AutoSummaryPrompt() const {
  std::lock_guard lk(mu_);
  return autoSummaryPrompt_;
}
std::string LarkReplyBridge::DeveloperOpenID() const {
  std::lock_guard lk(mu_);
  return developerOpenID_;
}
std::string LarkReplyBridge::DefaultStartSessionName() const {
  std::lock_guard lk(mu_);
  return defaultStartSessionName_;
}
std::string LarkReplyBridge::AppID() const {
  std::lock_guard lk(mu_);
  return appID_;
}
// Copies: a preset run reads its table after the lock is released.
std::map<std::string, LarkStartPreset> LarkReplyBridge::StartPresets() const {
  std::lock_guard lk(mu_);
  return startPresets_;
}
std::map<std::string, LarkStartPreset> LarkReplyBridge::NamePresets() const {
  std::lock_guard lk(mu_);
  return namePresets_;
}

std::shared_ptr<const OpenPlatformClient> LarkReplyBridge::apiClient() const {
  std::lock_guard lk(mu_);
  return apiClient_;
}

bool LarkReplyBridge::Available() const {
  if (!manager_) return false;
  std::lock_guard lk(mu_);
  return apiClient_ && !appID_.empty() && !appSecret_.empty();
}

std::string LarkReplyBridge::ConnectionStatus() const {
  if (!Available()) return "unconfigured";
  std::lock_guard lk(startMu_);
  if (!cancelStart_) return "stopped";
  if (wsClient_) {
    std::string s = wsClient_->Status();
    if (!s.empty()) return s;
  }
  return "connecting";
}

const std::vector<std::string>& LarkReplyBridge::RegisteredEventTypes() {
  static const std::vector<std::string> types = {
      "im.chat.member.bot.added_v1",    "im.message.receive_v1",          "message",
      "card.action.trigger",            "im.message.reaction.created_v1", "im.message.reaction.deleted_v1",
      "im.message.message_read_v1",     "message_read",
  };
  return types;
}

Error LarkReplyBridge::Start(const Context& ctx) {
  if (!Available()) return Error();
  Context runCtx = ctx;
  uint64_t myID = 0;
  {
    std::lock_guard lk(startMu_);
    if (retired_ || cancelStart_) return Error();
    auto [c, cancel] = Context::WithCancel(ctx);
    runCtx = c;
    cancelStart_ = cancel;
    myID = ++startID_;
  }

  LarkEventHandlers h;
  std::string appID, appSecret;
  {
    std::lock_guard lk(mu_);
    h = handlers_;
    appID = appID_;
    appSecret = appSecret_;
  }
  auto dispatcher = std::make_shared<EventDispatcher>();
  auto orNothing = [](EventHandler fn) { return fn ? fn : EventHandler(noResponse); };
  dispatcher->On("im.chat.member.bot.added_v1", orNothing(h.BotAdded));
  dispatcher->On("im.message.receive_v1", orNothing(h.MessageReceive));
  dispatcher->On("message", orNothing(h.LegacyMessageReceive));
  dispatcher->On("card.action.trigger", orNothing(h.CardActionTrigger));
  for (const char* quiet : {"im.message.reaction.created_v1", "im.message.reaction.deleted_v1",
                            "im.message.message_read_v1", "message_read"}) {
    dispatcher->On(quiet, noResponse);
  }

  LarkBridgeWSClientOptions o;
  o.BaseURL = opts_.BaseURL;
  o.AppID = appID;
  o.AppSecret = appSecret;
  o.Handler = dispatcher;
  o.Cards = h.CardPayload;
  o.PingEvery = opts_.PingEvery;
  o.RetryEvery = opts_.RetryEvery;
  o.Workers = opts_.Workers;
  o.Send = opts_.Schedule.Send;
  auto client = std::make_shared<LarkBridgeWSClient>(o);
  {
    std::lock_guard lk(startMu_);
    wsClient_ = client;
  }
  log::Printf("lark connection listening for incoming messages");
  Error result = client->Start(runCtx);
  {
    std::lock_guard lk(startMu_);
    if (startID_ == myID) cancelStart_ = nullptr;
  }
  return result;
}

void LarkReplyBridge::Stop() {
  std::function<void()> cancel;
  std::shared_ptr<LarkBridgeWSClient> client;
  {
    std::lock_guard lk(startMu_);
    cancel = std::move(cancelStart_);
    cancelStart_ = nullptr;
    client = std::move(wsClient_);
    wsClient_.reset();
  }
  if (cancel) cancel();
  if (client) (void)client->Close();
}

void LarkReplyBridge::Retire() {
  {
    std::lock_guard lk(startMu_);
    retired_ = true;
  }
  Stop();
}

}  // namespace kivo::lark
