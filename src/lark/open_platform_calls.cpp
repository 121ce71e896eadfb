// The bot's requests to the open platform.

#include <chrono>

#include "common/http_status_text.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/chat_gone.h"
#include "lark/open_platform_calls.h"
#include "session/lark_agent_context.h"

namespace kivo::lark {

namespace {

constexpr size_t kBotInfoBodyLimit = 1 << 20;
const char* const kClientMissing = "飞书客户端未配置";

std::string textContent(const std::string& text) { return JsonDump(Json{{"text", text}}); }

std::vector<std::string> uniqueTrimmed(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string t = TrimUnicodeSpace(id);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

LarkBotIdentity identityOf(const Json& obj) {
  return LarkBotIdentity{JsonText(obj, "open_id"), JsonText(obj, "user_id"), JsonText(obj, "union_id")}.Trimmed();
}

Json chatBody(const std::string& name, const std::vector<std::string>& members) {
  return Json{{"name", name},
              {"user_id_list", members},
              {"chat_mode", "group"},
              {"chat_type", "private"},
              {"join_message_visibility", "not_anyone"},
              {"leave_message_visibility", "not_anyone"},
              {"membership_approval", "no_approval_required"}};
}

std::string chatUUID(const std::string& session_id) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "kivo-" + TrimUnicodeSpace(session_id) + "-" + std::to_string(ns.count());
}

}  // namespace

LarkOpenPlatformCalls::LarkOpenPlatformCalls(std::string base_url, RetrySchedule schedule, std::string uploads_dir,
                                             const LarkChatSettings& settings, std::string app_id,
                                             std::string app_secret)
    : baseURL_(std::move(base_url)), schedule_(std::move(schedule)), uploadsDir_(std::move(uploads_dir)),
      settings_(settings), appID_(std::move(app_id)), appSecret_(std::move(app_secret)) {
  if (!appID_.empty() && !appSecret_.empty()) {
    apiClient_ = std::make_shared<OpenPlatformClient>(baseURL_, appID_, appSecret_, schedule_);
  }
}

void LarkOpenPlatformCalls::SetAppCredentials(const std::string& app_id, const std::string& app_secret) {
  std::lock_guard lk(mu_);
  appID_ = TrimUnicodeSpace(app_id);
  appSecret_ = app_secret;
  if (!appID_.empty() && !appSecret_.empty()) {
    apiClient_ = std::make_shared<OpenPlatformClient>(baseURL_, appID_, appSecret_, schedule_);
  } else {
    apiClient_.reset();
  }
  botIdentity_ = {};
}

std::string LarkOpenPlatformCalls::AppID() const {
  std::lock_guard lk(mu_);
  return appID_;
}

std::string LarkOpenPlatformCalls::AppSecret() const {
  std::lock_guard lk(mu_);
  return appSecret_;
}

bool LarkOpenPlatformCalls::Configured() const {
  std::lock_guard lk(mu_);
  return apiClient_ && !appID_.empty() && !appSecret_.empty();
}

LarkBotIdentity LarkOpenPlatformCalls::CachedBotIdentity() const {
  std::lock_guard lk(mu_);
  return botIdentity_;
}

void LarkOpenPlatformCalls::RememberBotIdentity(const LarkBotIdentity& id) {
  std::lock_guard lk(mu_);
  botIdentity_ = id;
}

std::shared_ptr<const OpenPlatformClient> LarkOpenPlatformCalls::apiClient() const {
  std::lock_guard lk(mu_);
  return apiClient_;
}

Error LarkOpenPlatformCalls::ReplyTextToMessage(const LarkCallContext& ctx, const std::string& message_id,
                                          const std::string& text) {
  auto client = apiClient();
  if (!client) return Error();
  Json body = {{"msg_type", "text"}, {"content", textContent(text)}, {"reply_in_thread", ctx.TopicReply.value_or(false)}};
  auto a = client->Request(ctx.Ctx, "POST", RequestPath("/open-apis/im/v1/messages/{}/reply", {message_id}), body);
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark reply API", *a);
  return Error();
}

Error LarkOpenPlatformCalls::SendTextToChat(const LarkCallContext& ctx, const std::string& chat_id, const std::string& text) {
  auto client = apiClient();
  if (!client || chat_id.empty()) return Error();
  Json body = {{"receive_id", chat_id}, {"msg_type", "text"}, {"content", textContent(text)}};
  auto a = client->Request(ctx.Ctx, "POST", RequestPath("/open-apis/im/v1/messages?receive_id_type=chat_id"), body);
  if (!a) return a.error();
  // A chat that is gone says so in the error, so a caller can tell it from a
  // failure that may pass.
  if (IsLarkChatGoneCode(a->Code)) {
    return Error::WithCause(OpenPlatformCodeError("lark chat text API", *a).message(), ErrLarkChatGone());
  }
  if (a->Code != 0) return OpenPlatformCodeError("lark chat text API", *a);
  return Error();
}

Result<std::string> LarkOpenPlatformCalls::CreateLarkChat(const LarkCallContext& ctx, const std::string& session_id,
                                                    const std::string& name, const std::string& owner_open_id) {
  auto client = apiClient();
  if (!client) return std::string();
  auto members = uniqueTrimmed({owner_open_id, settings_.DeveloperOpenID()});
  auto a = client->Request(ctx.Ctx, "POST",
                           RequestPath("/open-apis/im/v1/chats?user_id_type=open_id&uuid={}", {chatUUID(session_id)}),
                           chatBody(settings_.LarkSessionChatName(name), members));
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark create chat API", *a);
  std::string chat = JsonText(a->Data(), "chat_id");
  if (chat.empty()) return Error::New("lark create chat API returned empty chat_id");
  return chat;
}

Result<std::string> LarkOpenPlatformCalls::CreateLarkContactChat(const LarkCallContext& ctx, const std::string& session_id,
                                                           const std::string& name,
                                                           const std::vector<std::string>& members) {
  auto client = apiClient();
  if (!client) return Error::New(kClientMissing);
  std::string chatName = TrimUnicodeSpace(name);
  if (chatName.empty()) chatName = "未知用户和未知用户的会话";
  auto a = client->Request(ctx.Ctx, "POST",
                           RequestPath("/open-apis/im/v1/chats?user_id_type=open_id&uuid={}", {chatUUID(session_id)}),
                           chatBody(chatName, uniqueTrimmed(members)));
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark create contact chat API", *a);
  std::string chat = TrimUnicodeSpace(JsonText(a->Data(), "chat_id"));
  if (chat.empty()) return Error::New("lark create contact chat API returned empty chat_id");
  return chat;
}

Error LarkOpenPlatformCalls::RemoveLarkBotFromChat(const LarkCallContext& ctx, const std::string& chat_id) {
  auto client = apiClient();
  std::string chat = TrimUnicodeSpace(chat_id);
  std::string app = TrimUnicodeSpace(AppID());
  if (!client || chat.empty() || app.empty()) return Error();
  auto a = client->Request(ctx.Ctx, "DELETE", RequestPath("/open-apis/im/v1/chats/{}/members?member_id_type=app_id", {chat}),
                           Json{{"id_list", Json::array({app})}});
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark remove bot from chat API", *a);
  return Error();
}

Result<std::string> LarkOpenPlatformCalls::FetchLarkUserDisplayName(const LarkCallContext& ctx, const std::string& open_id) {
  auto client = apiClient();
  if (!client) return Error::New(kClientMissing);
  auto a = client->Request(ctx.Ctx, "GET",
                           RequestPath("/open-apis/contact/v3/users/{}?user_id_type=open_id", {TrimUnicodeSpace(open_id)}));
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark get user API", *a);
  const Json& data = a->Data();
  if (!a->Body.contains("data") || !data.contains("user") || !data["user"].is_object()) {
    return Error::New("lark get user API returned empty user");
  }
  const Json& user = data["user"];
  std::string name = TrimUnicodeSpace(JsonText(user, "name"));
  if (name.empty()) name = TrimUnicodeSpace(JsonText(user, "nickname"));
  return name;
}

Result<std::vector<LarkReferencedMessage>> LarkOpenPlatformCalls::FetchLarkReferencedMessages(const LarkCallContext& ctx,
                                                                                        const std::string& message_id) {
  auto client = apiClient();
  if (!client) return Error::New(kClientMissing);
  std::string id = TrimUnicodeSpace(message_id);
  if (id.empty()) return Error::New("引用消息 ID 为空");
  auto a = client->Request(ctx.Ctx, "GET", RequestPath("/open-apis/im/v1/messages/{}?user_id_type=open_id", {id}));
  if (!a) return a.error();
  if (a->Code != 0) return Error::New("飞书消息接口返回 code " + std::to_string(a->Code) + ": " + a->Msg);
  const Json& data = a->Data();
  auto items = data.find("items");
  if (!a->Body.contains("data") || items == data.end() || !items->is_array() || items->empty()) {
    return Error::New("飞书未返回引用消息内容");
  }
  std::vector<LarkReferencedMessage> out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    LarkReferencedMessage m;
    m.MessageID = JsonText(item, "message_id");
    m.MessageType = JsonText(item, "msg_type");
    m.Content = JsonText(JsonObjectMember(item, "body"), "content");
    auto del = item.find("deleted");
    m.Deleted = del != item.end() && del->is_boolean() && del->get<bool>();
    out.push_back(std::move(m));
  }
  if (out.empty()) return Error::New("飞书未返回可用的引用消息");
  return out;
}

Error LarkOpenPlatformCalls::AddLarkMessageReaction(const LarkCallContext& ctx, const std::string& message_id,
                                              const std::string& emoji) {
  auto client = apiClient();
  if (!client || message_id.empty() || emoji.empty()) return Error();
  auto a = client->Request(ctx.Ctx, "POST", RequestPath("/open-apis/im/v1/messages/{}/reactions", {message_id}),
                           Json{{"reaction_type", {{"emoji_type", emoji}}}});
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark reaction API", *a);
  return Error();
}

Result<LarkBotIdentity> LarkOpenPlatformCalls::FetchLarkBotIdentity(const LarkCallContext& ctx) {
  std::string appID, secret;
  {
    std::lock_guard lk(mu_);
    if (botIdentity_.HasAny()) return botIdentity_;
    appID = TrimUnicodeSpace(appID_);
    secret = TrimUnicodeSpace(appSecret_);
  }
  if (appID.empty() || secret.empty()) return LarkBotIdentity{};
  auto token = FetchTenantAccessToken(ctx.Ctx, baseURL_, appID, secret, schedule_);
  if (!token) return token.error();
  HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + RequestPath("/open-apis/bot/v3/info");
  req.headers = {{"Authorization", "Bearer " + *token}};
  req.timeout = AttemptTimeout(ctx.Ctx);
  auto resp = HttpDoWithRetry(req, schedule_);
  if (!resp) return resp.error();
  std::string body = resp->body.substr(0, kBotInfoBodyLimit);
  auto parsed = JsonParse(body);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  int64_t code = j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int64_t>() : 0;
  if (resp->status >= 300 || code != 0) {
    std::string msg = TrimUnicodeSpace(JsonText(j, "msg"));
    return Error::New("lark bot info API returned " + HttpStatusText(resp->status) + ": " +
                      (msg.empty() ? TrimUnicodeSpace(body) : msg));
  }
  LarkBotIdentity id = identityOf(JsonObjectMember(j, "bot"));
  if (!id.HasAny()) id = identityOf(JsonObjectMember(j, "data"));
  if (!id.HasAny()) id = identityOf(JsonObjectMember(JsonObjectMember(j, "data"), "bot"));
  {
    std::lock_guard lk(mu_);
    botIdentity_ = id;
  }
  return id;
}

Result<session::LarkChatMetadata> LarkOpenPlatformCalls::FetchLarkChatMetadata(const LarkCallContext& ctx,
                                                                         const std::string& chat_id) {
  auto client = apiClient();
  std::string chat = TrimUnicodeSpace(chat_id);
  if (!client || chat.empty()) return session::ErrLarkContextServiceUnavailable();
  auto a = client->Request(ctx.Ctx, "GET", RequestPath("/open-apis/im/v1/chats/{}?user_id_type=open_id", {chat}));
  if (!a) return a.error();
  if (a->Code != 0) return Error::New("飞书群信息接口返回 code " + std::to_string(a->Code) + ": " + a->Msg);
  session::LarkChatMetadata m;
  m.ChatID = chat;
  if (!a->Body.contains("data")) return m;
  m.ChatName = TrimUnicodeSpace(JsonText(a->Data(), "name"));
  m.ChatType = TrimUnicodeSpace(JsonText(a->Data(), "chat_mode"));
  return m;
}

}  // namespace kivo::lark
