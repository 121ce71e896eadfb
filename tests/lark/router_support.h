#pragma once
// The message router against the real session runtime (bash on a
// pseudo-terminal, the SQLite store) and the fake platform on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "fakes/lark/fake_lark_platform.h"
#include "lark/message_registry.h"
#include "lark/message_router.h"
#include "lark/reply_bridge.h"
#include "session/renderer_support.h"

namespace kivo::lark::testing {

using session::testing::Eventually;
using session::testing::ManagerEnv;

inline const char* const kReplyRoute = "POST /open-apis/im/v1/messages/:message_id/reply";
inline const char* const kReactionRoute = "POST /open-apis/im/v1/messages/:message_id/reactions";
inline const char* const kChatCreateRoute = "POST /open-apis/im/v1/chats";
inline const char* const kChatTextRoute = "POST /open-apis/im/v1/messages";
inline const char* const kBotOpenID = "ou_fake_bot";  // the fake's bot

struct IncomingMessage {
  std::string id = "om_1";
  std::string chat = "oc_group";
  std::string chatType = "group";
  std::string text = "echo hi";
  std::string sender = "ou_dev";
  std::string senderType = "user";
  std::string type = "text";
  std::string content;  // instead of {"text": text}
  std::string parent, root, thread;
  Json mentions = Json::array();
};

inline Json MessageEnvelope(const IncomingMessage& m) {
  Json message = {{"message_id", m.id},       {"root_id", m.root},          {"parent_id", m.parent},
                  {"create_time", "1700000000000"}, {"chat_id", m.chat}, {"thread_id", m.thread},
                  {"chat_type", m.chatType},  {"message_type", m.type},
                  {"content", m.content.empty() ? JsonDump(Json{{"text", m.text}}) : m.content},
                  {"mentions", m.mentions}};
  return {{"schema", "2.0"},
          {"header", {{"event_type", "im.message.receive_v1"}}},
          {"event", {{"sender", {{"sender_id", {{"open_id", m.sender}}}, {"sender_type", m.senderType}}},
                     {"message", message}}}};
}

inline Json BotMention(const std::string& key = "@_user_1") {
  return Json::array({{{"key", key}, {"id", {{"open_id", kBotOpenID}}}, {"name", "Bot"}}});
}

class RouterEnv {
 public:
  // uploads_dir: where the bridge stores chat attachments; empty: a
  // temporary folder of the environment's own.
  explicit RouterEnv(const std::string& developer = "", const std::string& app_id = "cli_test",
                     const std::string& uploads_dir = "") {
    MakeManager();
    MakeBridge(developer, app_id, uploads_dir);
  }

  // The manager over env as every router test runs it: a message registry of
  // its own, agents recognised by their command lines, a short pause before
  // Enter, and no waiting card that comes by a timer.
  void MakeManager() {
    session::ManagerOptions o;
    o.IsolatedMessageRegistry = registry = std::make_shared<LarkMessageRegistry>();
    o.Agents = agents;
    o.SubmitEnterDelay = std::chrono::milliseconds(20);
    o.FastWaiting = std::chrono::hours(1);
    o.ConservativeWaiting = std::chrono::hours(1);
    env.Make(o);
  }
  // The reply bridge to the fake platform, retrying without pauses, and the
  // router over the manager; adjust may change the bridge's options first.
  void MakeBridge(const std::string& developer, const std::string& app_id, const std::string& uploads_dir,
                  const std::function<void(LarkReplyBridgeOptions&)>& adjust = {}) {
    LarkReplyBridgeOptions bo;
    bo.BaseURL = fake.BaseURL();
    bo.Schedule.Sleep = [](std::chrono::milliseconds) {};
    if (adjust) adjust(bo);
    bridge = std::make_shared<LarkReplyBridge>(app_id, "secret", env.manager,
                                                uploads_dir.empty() ? uploadsTemp / "uploads" : uploads_dir, bo);
    bridge->Settings().SetDeveloperOpenID(developer);
    router = std::make_shared<LarkMessageRouter>(bridge, env.manager);
    router->InstallManagerHooks();
  }
  // The service stops and starts again with the same store; before it starts,
  // change may edit what it left behind.
  void Restart(const std::string& developer, const std::string& app_id, const std::string& uploads_dir,
               const std::function<void()>& change = {}) {
    router.reset();
    bridge.reset();
    env.Reset();
    if (change) change();
    MakeManager();
    MakeBridge(developer, app_id, uploads_dir);
  }

 protected:
  // For an environment that puts pieces of its own between the manager and
  // the bridge: nothing is made yet.
  struct Unwired {};
  explicit RouterEnv(Unwired) {}

 public:
  Error Deliver(const IncomingMessage& m) { return router->HandleP2MessageReceive(Context::Background(), MessageEnvelope(m)); }

  std::vector<session::Session> Sessions() {
    auto list = env.manager->ListSessions(Context::Background());
    EXPECT_TRUE(list.ok());
    return list ? *list : std::vector<session::Session>{};
  }
  std::shared_ptr<session::RuntimeSession> Runtime(const std::string& id) { return env.manager->GetRuntime(id); }
  // A session bound to a group chat, as a chat message would make it.
  std::string BoundSession(const std::string& chat, const std::string& name = "bound") {
    auto made = env.manager->CreateSession(Context::Background(), name);
    EXPECT_FALSE(made.err);
    EXPECT_FALSE(env.manager->BindLarkChat(Context::Background(), made.session.ID, chat).err);
    return made.session.ID;
  }
  // The texts of the replies to a message, in order.
  std::vector<std::string> Replies(const std::string& message_id = "") {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests(kReplyRoute)) {
      if (!message_id.empty() && r.Path != "/open-apis/im/v1/messages/" + message_id + "/reply") continue;
      Json body = *JsonParse(r.Body);
      out.push_back((*JsonParse(body["content"].get<std::string>()))["text"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> ChatTexts() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests(kChatTextRoute)) {
      Json body = *JsonParse(r.Body);
      out.push_back(body["receive_id"].get<std::string>() + ": " +
                    (*JsonParse(body["content"].get<std::string>()))["text"].get<std::string>());
    }
    return out;
  }
  size_t Reactions(const std::string& message_id) {
    size_t n = 0;
    for (const auto& r : fake.Requests(kReactionRoute)) {
      if (r.Path == "/open-apis/im/v1/messages/" + message_id + "/reactions") ++n;
    }
    return n;
  }
  bool ScreenShows(const std::string& id, const std::string& text) {
    return Eventually([&] {
      auto rt = Runtime(id);
      return rt && rt->OutputSnapshot().find(text) != std::string::npos;
    });
  }
  bool StoreShows(const std::string& id, const std::string& text) {
    return Eventually([&] {
      auto out = env.store->Output(Context::Background(), id);
      return out && out->find(text) != std::string::npos;
    });
  }

  kivo::testing::TempDir uploadsTemp;
  fakes::FakeLarkPlatform fake;
  ManagerEnv env;
  std::shared_ptr<session::testing::roundkit::RecognisingAgents> agents =
      std::make_shared<session::testing::roundkit::RecognisingAgents>();
  std::shared_ptr<LarkMessageRegistry> registry;
  std::shared_ptr<LarkReplyBridge> bridge;
  std::shared_ptr<LarkMessageRouter> router;
};

}  // namespace kivo::lark::testing
