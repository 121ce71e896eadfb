#include "lark/card_notifier.h"

#include "cards/launch_guard.h"
#include "common/crypto.h"
#include "common/http_status_text.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/message_registry.h"
#include "lark/waiting_notification_json.h"
#include "session/message_registry.h"

namespace kivo::lark {

namespace {

using session::WaitingNotification;
using session::WaitingNotificationResult;

constexpr size_t kErrorBodyLimit = 2048;
const Error kNotConfigured = Error::New("lark notifier is not configured");

std::string messagePath(const std::string& id) { return RequestPath("/open-apis/im/v1/messages/{}", {id}); }

bool patchShouldRetry(int64_t code) {
  return code == kLarkPatchRetryCode || code == kLarkInvalidTokenCode || code >= kLarkServerErrorCodeFloor;
}

Error codeError(const char* what, const OpenPlatformAnswer& a) {
  return Error::New(std::string(what) + " returned code " + std::to_string(a.Code) + ": " + a.Msg);
}

std::string jsonText(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes over from a previous record of the same card what its builder does not know.
void mergeWithLatest(WaitingNotification& n, const WaitingNotification& prev) {
  if (n.MessageID.empty() || n.MessageID != prev.MessageID) return;
  n.InputMessageID = prev.InputMessageID;
  n.BotInput = prev.BotInput;
  n.TopicRootID = prev.TopicRootID;
  n.MentionOpenID = prev.MentionOpenID;
  n.CompletionTipSent = prev.CompletionTipSent;
  n.Completed = n.Completed || prev.Completed;
}

}  // namespace

std::string LarkRequestUUID(std::string_view text) { return crypto::Hex(crypto::Sha256(text)).substr(0, 32); }

LarkAppNotifier::LarkAppNotifier(std::string app_id, std::string app_secret, std::string receive_id, bool mention,
                                 LarkAppNotifierOptions options)
    : appID_(TrimUnicodeSpace(app_id)), appSecret_(TrimUnicodeSpace(app_secret)),
      receiveID_(TrimUnicodeSpace(receive_id)), mention_(mention), options_(std::move(options)) {
  if (!appID_.empty() && !appSecret_.empty() && !receiveID_.empty()) {
    client_.emplace(options_.BaseURL, appID_, appSecret_, options_.Schedule);
  }
}

std::shared_ptr<LarkAppNotifier> NewLarkAppNotifier(const std::string& app_id, const std::string& app_secret,
                                                    const std::string& receive_id, bool mention,
                                                    LarkAppNotifierOptions options) {
  return std::make_shared<LarkAppNotifier>(app_id, app_secret, receive_id, mention, std::move(options));
}

bool LarkAppNotifier::Available() const { return client_.has_value(); }

bool LarkAppNotifier::SameApp(const session::LarkCardNotifier& other) const {
  const auto* o = dynamic_cast<const LarkAppNotifier*>(&other);
  return o != nullptr && o->appID_ == appID_ && crypto::ConstantTimeEqual(o->appSecret_, appSecret_);
}

void LarkAppNotifier::SetMessageRegistry(std::shared_ptr<session::MessageRegistry> registry) {
  std::lock_guard lk(registryMu_);
  registry_ = std::move(registry);
}

void LarkAppNotifier::SetCardStatePath(const std::string& path) {
  std::lock_guard lk(pathMu_);
  cardsPath_ = path;
}

std::string LarkAppNotifier::cardsPath() const {
  std::lock_guard lk(pathMu_);
  return cardsPath_;
}

void LarkAppNotifier::TakeOverCardState(session::LarkCardNotifier& previous) {
  auto* prev = dynamic_cast<LarkAppNotifier*>(&previous);
  if (prev == nullptr || prev == this) return;
  // The same state object, lock included: a notification the previous
  // notifier is still sending finishes before this one's first starts. No
  // wait here, since the Manager hands over under its own lock.
  std::shared_ptr<CardState> state = prev->cardState();
  std::lock_guard lk(cardsMu_);
  cards_ = std::move(state);
}

bool LarkAppNotifier::SharesCardStateWith(LarkAppNotifier& other) { return cardState() == other.cardState(); }

CardStateData LarkAppNotifier::CardStateSnapshot() {
  auto state = cardState();
  std::lock_guard lk(state->mu);
  return state->data;
}

void LarkAppNotifier::SetCustomShortcuts(const std::vector<LarkCustomShortcut>& shortcuts) {
  std::unique_lock lk(customShortcutMu_);
  customShortcuts_ = NormalizeLarkCustomShortcuts(shortcuts);
}

std::vector<LarkCustomShortcut> LarkAppNotifier::customShortcutSnapshot() const {
  std::shared_lock lk(customShortcutMu_);
  return customShortcuts_;
}

std::chrono::system_clock::time_point LarkAppNotifier::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

std::shared_ptr<LarkAppNotifier::CardState> LarkAppNotifier::cardState() {
  std::lock_guard lk(cardsMu_);
  if (cards_) return cards_;
  cards_ = std::make_shared<CardState>();
  if (std::string path = cardsPath(); !path.empty()) {
    auto [data, err] = LoadCardState(path);
    if (err) log::Printf("load card controls state: {}", err.message());
    cards_->data = std::move(data);
  }
  return cards_;
}

void LarkAppNotifier::persistCardsLocked(CardStateData& data) {
  std::string path = cardsPath();
  if (path.empty()) return;
  if (Error err = SaveCardState(path, data, now())) log::Printf("save card controls state: {}", err.message());
}

void LarkAppNotifier::remember(const std::string& session_id, const std::vector<std::string>& message_ids) {
  std::shared_ptr<session::MessageRegistry> registry;
  {
    std::lock_guard lk(registryMu_);
    registry = registry_ ? registry_ : session::DefaultMessageRegistry();
  }
  if (auto lark = std::dynamic_pointer_cast<LarkMessageRegistry>(registry)) lark->Remember(session_id, message_ids);
}

// ===== notifications =====

Result<WaitingNotificationResult> LarkAppNotifier::NotifyWaiting(const WaitingNotification& input) {
  auto state = cardState();
  std::lock_guard lk(state->mu);
  CardStateData& data = state->data;
  WaitingNotification n = input;
  const std::string key = CardStateKey(n.SessionID, n.ChatID);
  WaitingNotification prev;
  if (auto it = data.Latest.find(key); it != data.Latest.end()) prev = it->second;
  mergeWithLatest(n, prev);
  if (!n.MessageID.empty() && data.Recalled.contains(n.MessageID)) {
    WaitingNotificationResult r;
    r.MessageID = n.MessageID;
    r.Updated = true;
    return r;
  }
  const bool retired = !n.MessageID.empty() && data.Retired.contains(n.MessageID);
  if (retired) {
    n.Disabled = true;
    n.SuppressUpdateTip = true;
  }
  // The create's idempotency key: the record and how often it was created in
  // the last hour (the platform's window). A create that failed, retried by
  // the transport or by the session's hand-over, keeps its key, so a request
  // the platform carried out despite the failure posts no second card; a
  // record created before and sent again is a card of its own.
  const auto at = now();
  std::erase_if(state->created, [&](const auto& e) { return at - e.second.At > std::chrono::hours(1); });
  const std::string digest = crypto::Sha256(appID_ + ":card:" + JsonDump(WaitingNotificationToJson(n)));
  const int64_t count = n.MessageID.empty() && state->created.contains(digest) ? state->created[digest].Count : 0;
  auto written = writeWaiting(n, LarkRequestUUID(digest + ":" + std::to_string(count)));
  if (!written) return written.error();
  if (n.MessageID.empty()) state->created[digest] = RecentCreate{count + 1, at};

  if (n.Disabled) {
    if (!n.MessageID.empty() && n.MessageID == prev.MessageID && !retired) data.Latest[key] = n;
  } else {
    n.MessageID = written->MessageID;
    if (n.Completed && !n.Running && !n.Startup && !n.BotInput && !n.SuppressUpdateTip && !n.CompletionTipSent) {
      Error tip = RetryWithPauses([&] { return sendCompletionTip(n); }, options_.Schedule.Sleep);
      if (tip) {
        log::Printf("send completion tip failed message={}: {}", n.MessageID, tip.message());
      } else {
        n.CompletionTipSent = true;
      }
    }
    data.Latest[key] = n;
    if (!prev.MessageID.empty() && prev.MessageID != n.MessageID) {
      prev.Disabled = true;
      prev.SuppressUpdateTip = true;
      data.Retired[prev.MessageID] = true;
      data.RetiredAt[prev.MessageID] =
          std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
      if (!prev.Startup && prev.UpdateNo == 0 && prev.Content == cards::kRunningPlaceholder) {
        data.Recalled[prev.MessageID] = true;
      }
      data.Pending[prev.MessageID] = prev;
    }
  }
  persistCardsLocked(data);

  for (auto it = data.Pending.begin(); it != data.Pending.end();) {
    Error err;
    if (data.Recalled.contains(it->first)) {
      err = recallMessage(it->first);
    } else {
      auto r = writeWaiting(it->second);
      err = r.error();
    }
    if (err) {
      log::Printf("retire old card failed message={}: {}", it->first, err.message());
      ++it;
    } else {
      it = data.Pending.erase(it);
    }
  }
  persistCardsLocked(data);
  return written;
}

Error LarkAppNotifier::UpdateWaitingRunning(const WaitingNotification& input, bool running) {
  if (!Available() || input.MessageID.empty()) return Error();
  WaitingNotification n = input;
  n.Running = running;
  auto state = cardState();
  std::lock_guard lk(state->mu);
  CardStateData& data = state->data;
  const std::string key = CardStateKey(n.SessionID, n.ChatID);
  auto latest = data.Latest.find(key);
  if (latest != data.Latest.end() && latest->second.MessageID == n.MessageID) mergeWithLatest(n, latest->second);
  if (data.Recalled.contains(n.MessageID)) return Error();
  if (data.Retired.contains(n.MessageID)) n.Disabled = true;
  auto card = LarkNotificationCardContent(customShortcutSnapshot(), n);
  if (!card) return card.error();
  if (Error err = patchMessage(n.MessageID, *card)) return err;
  if (n.Disabled) return Error();
  remember(n.SessionID, {n.MessageID});
  latest = data.Latest.find(key);
  if (latest != data.Latest.end() && latest->second.MessageID == n.MessageID) {
    latest->second = n;
    persistCardsLocked(data);
  }
  return Error();
}

Result<WaitingNotificationResult> LarkAppNotifier::writeWaiting(const WaitingNotification& n, const std::string& uuid) {
  if (!Available()) return kNotConfigured;
  auto card = LarkNotificationCardContent(customShortcutSnapshot(), n);
  if (!card) return card.error();
  if (!n.MessageID.empty()) return updateWaiting(*card, n);
  return createWaiting(*card, n, uuid);
}

Result<WaitingNotificationResult> LarkAppNotifier::createWaiting(const std::string& card, const WaitingNotification& n,
                                                                 const std::string& uuid) {
  auto token = tenantAccessToken();
  if (!token) return token.error();
  rememberTenantToken(*token);

  std::string target = TrimUnicodeSpace(n.InputMessageID);
  if (target.empty()) target = n.TopicRootID;
  Json body;
  HttpRequest req;
  req.method = "POST";
  if (!target.empty()) {
    req.url = options_.BaseURL + RequestPath("/open-apis/im/v1/messages/{}/reply", {target});
    body = {{"msg_type", "interactive"}, {"content", card}, {"reply_in_thread", !n.TopicRootID.empty()}, {"uuid", uuid}};
  } else {
    const bool chat = !n.ChatID.empty();
    req.url = options_.BaseURL + RequestPath("/open-apis/im/v1/messages?receive_id_type={}", {chat ? "chat_id" : "open_id"});
    body = {{"receive_id", chat ? n.ChatID : receiveID_}, {"msg_type", "interactive"}, {"content", card}, {"uuid", uuid}};
  }
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json; charset=utf-8"}};
  req.body = JsonDump(body);
  req.timeout = kLarkAPITimeout;
  auto resp = HttpDoWithRetry(req, options_.Schedule);
  if (!resp) return resp.error();
  if (resp->status > 299) {
    return Error::New("lark message API returned " + HttpStatusText(resp->status) + ": " +
                      resp->body.substr(0, kErrorBodyLimit));
  }
  auto parsed = JsonParse(resp->body);
  if (!parsed) return Error::Wrap("invalid lark message response", parsed.error());
  if (!parsed->is_object()) return Error::New("invalid lark message response: not a JSON object");
  int64_t code = 0;
  if (auto it = parsed->find("code"); it != parsed->end()) {
    if (!it->is_number_integer()) return Error::New("invalid lark message response: code is not an integer");
    code = it->get<int64_t>();
  }
  if (code != 0) return Error::New("lark message API returned code " + std::to_string(code));
  Json data = parsed->contains("data") ? (*parsed)["data"] : Json::object();
  WaitingNotificationResult r;
  r.MessageID = TrimUnicodeSpace(jsonText(data, "message_id"));
  if (r.MessageID.empty()) return Error::New("lark message API did not return a message ID");
  r.RootID = jsonText(data, "root_id");
  r.ParentID = jsonText(data, "parent_id");
  remember(n.SessionID, {r.MessageID, r.RootID, r.ParentID});
  return r;
}

Result<WaitingNotificationResult> LarkAppNotifier::updateWaiting(const std::string& card, const WaitingNotification& n) {
  if (Error err = patchMessage(n.MessageID, card)) return err;
  if (!n.Disabled) remember(n.SessionID, {n.MessageID});
  WaitingNotificationResult r;
  r.MessageID = n.MessageID;
  r.Updated = true;
  return r;
}

// ===== platform operations =====

Error LarkAppNotifier::patchMessage(const std::string& message_id, const std::string& card) {
  OpenPlatformAnswer last;
  Error err = RetryWithPauses(
      [&]() -> Error {
        auto a = requestRefreshingToken(Context::Background(), "PATCH", messagePath(message_id), Json{{"content", card}});
        if (!a) return a.error();
        if (patchShouldRetry(a->Code)) return codeError("lark patch message API", *a);
        last = std::move(*a);
        return Error();
      },
      options_.Schedule.Sleep);
  if (err) return err;
  if (last.Code != 0) return codeError("lark patch message API", last);
  return Error();
}

Error LarkAppNotifier::sendCompletionTip(const WaitingNotification& n) {
  std::string text(kCompletionTipText);
  if (std::string id = larkNotificationMentionID(n); mention_ && !id.empty()) {
    text = "<at user_id=\"" + id + "\"></at> " + text;
  }
  Json body = {{"msg_type", "text"},
               {"content", JsonDump(Json{{"text", text}})},
               {"reply_in_thread", !n.TopicRootID.empty()},
               {"uuid", LarkRequestUUID(appID_ + ":" + n.MessageID + ":completion")}};
  auto a = requestRefreshingToken(Context::Background(), "POST", RequestPath("/open-apis/im/v1/messages/{}/reply", {n.MessageID}), body);
  if (!a) return a.error();
  if (a->Code != 0) return codeError("lark completion reply API", *a);
  return Error();
}

Error LarkAppNotifier::recallMessage(const std::string& message_id) {
  return RetryWithPauses(
      [&]() -> Error {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRecallAttemptLimit);
        auto a = requestRefreshingToken(ctx, "DELETE", messagePath(message_id), std::nullopt);
        cancel();
        if (!a) return a.error();
        if (a->Code == 0 || a->Code == kLarkMessageGoneCode) return Error();
        return codeError("lark recall message API", *a);
      },
      options_.Schedule.Sleep);
}

std::string LarkAppNotifier::larkNotificationMentionID(const WaitingNotification& n) const {
  if (!n.Completed || n.Running || n.Startup || n.BotInput) return "";
  if (std::string id = TrimUnicodeSpace(n.MentionOpenID); !id.empty()) return id;
  if (TrimUnicodeSpaceView(n.ChatID).empty()) return receiveID_;
  return "";
}

Result<OpenPlatformAnswer> LarkAppNotifier::requestWithToken(const Context& ctx, const std::string& method,
                                                             const std::string& path, const std::optional<Json>& body,
                                                             const std::string& token) const {
  if (token.empty()) return client_->Request(ctx, method, path, body);
  if (ctx.Done()) return ctx.Err();
  HttpRequest req;
  req.method = method;
  req.url = options_.BaseURL + path;
  req.headers = {{"Authorization", "Bearer " + token}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = JsonDump(*body);
  }
  req.timeout = AttemptTimeout(ctx);
  auto resp = options_.Schedule.Send ? options_.Schedule.Send(req) : HttpDo(req);
  if (!resp) return resp.error();
  auto parsed = JsonParse(resp->body);
  if (!parsed) {
    return Error::New("lark api " + method + " " + path + " returned " + HttpStatusText(resp->status) + ": " +
                      parsed.error().message());
  }
  OpenPlatformAnswer a;
  a.Status = resp->status;
  a.Body = std::move(*parsed);
  if (a.Body.is_object()) {
    if (auto it = a.Body.find("code"); it != a.Body.end() && it->is_number_integer()) a.Code = it->get<int64_t>();
    a.Msg = jsonText(a.Body, "msg");
  }
  return a;
}

Result<OpenPlatformAnswer> LarkAppNotifier::requestRefreshingToken(const Context& ctx, const std::string& method,
                                                                   const std::string& path,
                                                                   const std::optional<Json>& body) {
  if (!client_) return kNotConfigured;
  const std::string token = tenantTokenSnapshot();
  auto a = requestWithToken(ctx, method, path, body, token);
  if (!a || a->Code != kLarkInvalidTokenCode) return a;
  auto fresh = refreshTenantToken(token);
  if (!fresh) return Error::Wrap("refresh lark tenant access token", fresh.error());
  return requestWithToken(ctx, method, path, body, *fresh);
}

// ===== tokens =====

Result<std::string> LarkAppNotifier::tenantAccessToken() const {
  return FetchTenantAccessToken(Context::Background(), options_.BaseURL, appID_, appSecret_, options_.Schedule);
}

std::string LarkAppNotifier::tenantTokenSnapshot() const {
  std::shared_lock lk(tokenMu_);
  return tenantToken_;
}

void LarkAppNotifier::rememberTenantToken(const std::string& token) {
  std::string t = TrimUnicodeSpace(token);
  if (t.empty()) return;
  std::unique_lock lk(tokenMu_);
  tenantToken_ = std::move(t);
}

Result<std::string> LarkAppNotifier::refreshTenantToken(const std::string& stale) {
  std::lock_guard lk(tokenRefreshMu_);
  if (std::string cached = tenantTokenSnapshot(); !cached.empty() && cached != stale) return cached;
  auto token = tenantAccessToken();
  if (!token) return token.error();
  std::string t = TrimUnicodeSpace(*token);
  if (t.empty()) return Error::New("lark tenant access token is empty");
  rememberTenantToken(t);
  return t;
}

}  // namespace kivo::lark
