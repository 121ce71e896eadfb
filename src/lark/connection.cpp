#include "lark/connection.h"

#include "common/log.h"

namespace kivo::lark {

namespace {

Result<std::optional<Json>> answerNothing(const Context&, const Json&) { return std::optional<Json>(); }

}  // namespace

LarkConnection::LarkConnection(LarkConnectionOptions opts, std::function<LarkAppCredentials()> credentials)
    : opts_(std::move(opts)), credentials_(std::move(credentials)) {}

LarkConnection::~LarkConnection() { Stop(); }

void LarkConnection::SetEventHandlers(LarkEventHandlers handlers) {
  std::lock_guard lk(mu_);
  handlers_ = std::move(handlers);
}

std::string LarkConnection::Status() const {
  std::lock_guard lk(mu_);
  if (!cancelStart_) return "stopped";
  if (wsClient_) {
    std::string s = wsClient_->Status();
    if (!s.empty()) return s;
  }
  return "connecting";
}

const std::vector<std::string>& LarkConnection::RegisteredEventTypes() {
  static const std::vector<std::string> types = {
      "im.chat.member.bot.added_v1",    "im.message.receive_v1",          "message",
      "card.action.trigger",            "im.message.reaction.created_v1", "im.message.reaction.deleted_v1",
      "im.message.message_read_v1",     "message_read",
  };
  return types;
}

Error LarkConnection::Start(const Context& ctx) {
  Context runCtx = ctx;
  uint64_t myID = 0;
  LarkEventHandlers h;
  {
    std::lock_guard lk(mu_);
    if (retired_ || cancelStart_) return Error();
    auto [c, cancel] = Context::WithCancel(ctx);
    runCtx = c;
    cancelStart_ = cancel;
    myID = ++startID_;
    h = handlers_;
  }
  const LarkAppCredentials creds = credentials_ ? credentials_() : LarkAppCredentials{};

  auto dispatcher = std::make_shared<EventDispatcher>();
  auto orNothing = [](EventHandler fn) { return fn ? fn : EventHandler(answerNothing); };
  dispatcher->On("im.chat.member.bot.added_v1", orNothing(h.BotAdded));
  dispatcher->On("im.message.receive_v1", orNothing(h.MessageReceive));
  dispatcher->On("message", orNothing(h.LegacyMessageReceive));
  dispatcher->On("card.action.trigger", orNothing(h.CardActionTrigger));
  for (const char* quiet : {"im.message.reaction.created_v1", "im.message.reaction.deleted_v1",
                            "im.message.message_read_v1", "message_read"}) {
    dispatcher->On(quiet, answerNothing);
  }

  LarkBridgeWSClientOptions o;
  o.BaseURL = opts_.BaseURL;
  o.AppID = creds.AppID;
  o.AppSecret = creds.AppSecret;
  o.Handler = dispatcher;
  o.Cards = h.CardPayload;
  o.PingEvery = opts_.PingEvery;
  o.RetryEvery = opts_.RetryEvery;
  o.Workers = opts_.Workers;
  o.Send = opts_.Send;
  auto client = std::make_shared<LarkBridgeWSClient>(o);
  {
    std::lock_guard lk(mu_);
    wsClient_ = client;
  }
  log::Printf("lark connection listening for incoming messages");
  Error result = client->Start(runCtx);
  {
    std::lock_guard lk(mu_);
    if (startID_ == myID) cancelStart_ = nullptr;
  }
  return result;
}

void LarkConnection::Stop() {
  std::function<void()> cancel;
  std::shared_ptr<LarkBridgeWSClient> client;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(cancelStart_);
    cancelStart_ = nullptr;
    client = std::move(wsClient_);
    wsClient_.reset();
  }
  if (cancel) cancel();
  if (client) (void)client->Close();  // the connection is dropped either way
}

void LarkConnection::Retire() {
  {
    std::lock_guard lk(mu_);
    retired_ = true;
  }
  Stop();
}

}  // namespace kivo::lark
