#pragma once
// Card callbacks through the long connection: a bot bridge connected to the
// fake platform, its card actions and router over a real Manager (bash on a
// pseudo-terminal, the SQLite store), the real card notifier, and an uploads
// folder of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/lark_events.h"
#include "lark/card_actions.h"
#include "lark/card_layout.h"
#include "lark/card_notifier.h"
#include "lark/router_support.h"

namespace kivo::lark::testing {

inline const char* const kRemoveBotRoute = "DELETE /open-apis/im/v1/chats/:chat_id/members";

// The callback value of the element of a card that names action (and, for
// the shortcut buttons, key).
inline std::optional<Json> CardValue(const Json& card, const std::string& action, const std::string& key = "") {
  if (card.is_object()) {
    if (auto b = card.find("behaviors"); b != card.end() && b->is_array()) {
      for (const auto& behaviour : *b) {
        const Json& v = behaviour.value("value", Json::object());
        if (v.is_object() && v.value("kivo_action", "") == action && (key.empty() || v.value("key", "") == key)) {
          return v;
        }
      }
    }
  }
  if (card.is_object() || card.is_array()) {
    for (const auto& child : card) {
      if (auto found = CardValue(child, action, key)) return found;
    }
  }
  return std::nullopt;
}

class CardActionsEnv : public RouterEnv {
 public:
  explicit CardActionsEnv(const std::string& developer = "ou_dev") : RouterEnv(Unwired{}) {
    uploads = env.root() + "/uploads";
    std::filesystem::create_directories(uploads);
    MakeManager();
    LarkAppNotifierOptions no;
    no.BaseURL = fake.BaseURL();
    no.Schedule.Sleep = [](std::chrono::milliseconds) {};
    notifier = NewLarkAppNotifier("cli_test", "secret", developer.empty() ? "ou_dev" : developer, false, no);
    notifier->SetMessageRegistry(registry);
    env.manager->SetNotifier(notifier);
    MakeBridge(developer, "cli_test", uploads,
               [](LarkReplyBridgeOptions& bo) { bo.RetryEvery = std::chrono::milliseconds(200); });
    cards = std::make_shared<LarkCardActions>(bridge, env.manager, registry);
    bridge->Connection().SetEventHandlers(cards->EventHandlers(router->EventHandlers()));
    connection = std::thread([this] { (void)bridge->Start(Context::Background()); });
    EXPECT_TRUE(fake.WaitForConnections(1, std::chrono::seconds(10)));
  }
  ~CardActionsEnv() {
    bridge->Connection().Stop();
    if (connection.joinable()) connection.join();
  }

  // The two roads a callback takes from the platform: a "card.action.trigger"
  // event frame, as the platform's own clients get it, or a frame of type "card".
  enum class Road { Event, Card };
  static const char* RoadName(Road road) { return road == Road::Event ? "event frame" : "card frame"; }

  // The platform sends the callback; the answer written back.
  e2e::FrameAnswer Press(const Json& callback, Road road = Road::Event) {
    if (road == Road::Event) return Send(e2e::CardActionEventFrame(callback));
    return PressRaw(JsonDump(callback));
  }
  // A payload as it stands; by default in a frame of type "card", the road
  // that also takes the older callback shape and payloads that name no event.
  e2e::FrameAnswer PressRaw(const std::string& payload, Road road = Road::Card) {
    static std::atomic<int> n{1};
    if (road == Road::Event) {
      return Send(e2e::DataFrame("event", "card-event-frame-" + std::to_string(n++), payload));
    }
    return Send(e2e::DataFrame("card", "card-frame-" + std::to_string(n++), payload));
  }
  e2e::FrameAnswer PressValue(const Json& value, const std::string& card = "om_card", const std::string& op = "ou_dev",
                              const std::string& chat = "oc_group", Json extra = Json::object(),
                              Road road = Road::Event) {
    Json action = std::move(extra);
    action["value"] = value;
    return Press(e2e::CardActionCallback(op, card, chat, action, "cli_test"), road);
  }
  e2e::FrameAnswer Send(const e2e::EventFrame& frame) {
    EXPECT_TRUE(fake.SendBinary(frame.Bytes));
    auto answer = e2e::WaitForFrameAnswer(fake, frame.Seq);
    EXPECT_TRUE(answer.has_value()) << "no answer to the frame";
    return answer.value_or(e2e::FrameAnswer{});
  }

  // A live session bound to a group chat, its cards on.
  std::string BoundSession(const std::string& chat = "oc_group", const std::string& name = "bound") {
    const std::string sid = RouterEnv::BoundSession(chat, name);
    EXPECT_FALSE(env.manager->UpdateNotifyOnWaiting(Context::Background(), sid, true).err);
    return sid;
  }
  // The card's buttons as the card layout writes them for the session.
  Json Buttons(const std::string& sid, bool developerMode = true) {
    return Json(LarkShortcutActionElements(sid, 3, false, false, developerMode, ""));
  }
  // Turns the session's shell into a byte printer: every byte it gets shows
  // as one line of hexadecimal (see Keys).
  void PrintKeys(const std::string& sid) {
    auto rt = env.manager->GetRuntime(sid);
    ASSERT_TRUE(rt);
    ASSERT_FALSE(rt->WriteInput("stty raw -echo; echo keys-ready; dd bs=1 2>/dev/null | od -An -tx1 -v -w1\r"));
    ASSERT_TRUE(ScreenShows(sid, "keys-ready\n"));
  }
  // What the byte printer shows for the bytes given as "1b 0d".
  static std::string Keys(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) out += " " + hex.substr(i, 2) + "\n";
    return out;
  }
  bool Live(const std::string& sid) { return env.manager->GetRuntime(sid) != nullptr; }
  size_t BotRemovals(const std::string& chat) {
    size_t n = 0;
    for (const auto& r : fake.Requests(kRemoveBotRoute)) {
      if (r.Path == "/open-apis/im/v1/chats/" + chat + "/members") ++n;
    }
    return n;
  }

  std::shared_ptr<LarkAppNotifier> notifier;
  std::shared_ptr<LarkCardActions> cards;
  std::string uploads;
  std::thread connection;
};

inline Json Toast(const std::string& type, const std::string& text) {
  return Json{{"toast", {{"type", type}, {"content", text}}}};
}

}  // namespace kivo::lark::testing
