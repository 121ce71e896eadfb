// One set of card presses sent through both roads a callback takes from the
// platform, the "card.action.trigger" event frame and the frame of type
// "card", each road against a session of its own made the same way: the
// answers, the bytes each session's terminal got and what the presses left
// behind are the same, and are what the buttons do.

#include <gtest/gtest.h>

#include "lark/card_actions_support.h"

namespace kivo::lark::testing {
namespace {

using Road = CardActionsEnv::Road;

// One press: the element's value and the action's other members, who pressed
// on which card in which chat, the response the frame's answer carries (null
// for none) and the bytes the byte printer shows after it ("1b 0d"; empty
// when the terminal gets nothing).
struct RoadPress {
  const char* name;
  Json value;
  std::string card, op, chat;
  Json extra;
  Json answer;
  std::string shows;
};

std::vector<RoadPress> PressesFor(CardActionsEnv& env, const std::string& sid) {
  const Json buttons = env.Buttons(sid);
  auto button = [&](const std::string& action, const std::string& key = "") {
    auto v = CardValue(buttons, action, key);
    EXPECT_TRUE(v.has_value()) << "no " << action << " " << key << " on the card";
    return v.value_or(Json::object());
  };
  auto changed = [](Json value, const std::string& member, const Json& v) {
    value[member] = v;
    return value;
  };
  const Json none;
  const Json noExtra = Json::object();
  const Json command = {{"kivo_action", "custom_shortcut"}, {"session_id", sid}};
  const Json startup = CardValue(LarkStartupInputFormElement(sid), "startup_submit").value_or(Json::object());
  const Json menu = {{"kivo_action", "terminal_select"}, {"session_id", sid}, {"interaction_id", "ti_1"}};
  // The presses after the first come from a blank card id, which every card
  // check passes: typed text starts a round whose card is the current one.
  return {
      {"a key on a card the registry knows", changed(button("shortcut", "esc"), "session_id", ""), "om_known",
       "ou_dev", "oc_group", noExtra, none, "1b"},
      {"refresh", button("refresh"), "om_known", "ou_dev", "oc_group", noExtra, Toast("info", "刷新成功"), ""},
      {"a key from someone else in another chat", button("shortcut", "ctrl_c"), "", "ou_other", "oc_other", noExtra,
       Toast("warning", kDeveloperOnlyText), ""},
      {"a bot's own command", changed(command, "command", "ab"), "", "ou_dev", "oc_group", noExtra, none,
       "61 62 0d"},
      {"a number, typed without Enter", changed(command, "command", " 1 "), "", "ou_dev", "oc_group", noExtra, none,
       "31"},
      {"developer mode by someone else", button("toggle_developer_mode"), "", "ou_other", "oc_group", noExtra,
       Toast("warning", "只有配置的开发者可以切换开发者模式"), ""},
      {"developer mode by the developer", button("toggle_developer_mode"), "", "ou_dev", "oc_group", noExtra,
       Toast("info", "已开启开发者模式"), ""},
      {"the startup form while no agent starts", startup, "", "ou_dev", "oc_group",
       {{"form_value", {{"kivo_startup_input", "1"}}}}, Toast("warning", "启动卡片已失效"), ""},
      {"a menu choice from another chat", menu, "", "ou_dev", "oc_other", {{"option", "opt_1"}},
       Toast("warning", "该选择不属于当前群聊"), ""},
      {"an unknown action", changed(button("refresh"), "kivo_action", "launch"), "", "ou_dev", "oc_group", noExtra,
       Toast("warning", "未知操作"), ""},
      // Right after the number: none of the presses since typed anything.
      {"Enter", button("shortcut", "enter"), "", "ou_dev", "oc_group", noExtra, none, "0d"},
  };
}

// What one road's presses came to.
struct RoadOutcome {
  std::vector<std::pair<int, Json>> answers;
  std::vector<std::string> screens;  // the byte printer's lines after each press that typed
  bool developerMode = false;
  std::pair<int, Json> deletion;
  bool liveAfterDeletion = true;
  size_t botRemovals = 0;
};

RoadOutcome PressAll(Road road) {
  SCOPED_TRACE(CardActionsEnv::RoadName(road));
  RoadOutcome out;
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  env.PrintKeys(sid);
  env.registry->Remember(sid, {"om_known"});
  auto rt = env.Runtime(sid);
  std::string shown = "keys-ready\n";
  for (const RoadPress& p : PressesFor(env, sid)) {
    SCOPED_TRACE(p.name);
    e2e::FrameAnswer a = env.PressValue(p.value, p.card, p.op, p.chat, p.extra, road);
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Data, p.answer);
    out.answers.emplace_back(a.Code, a.Data);
    if (p.shows.empty()) continue;
    // Bytes accumulate: each press's bytes follow the earlier ones, nothing between.
    shown += CardActionsEnv::Keys(p.shows);
    EXPECT_TRUE(env.ScreenShows(sid, shown)) << rt->OutputSnapshot();
    const std::string screen = rt->OutputSnapshot();
    const size_t from = screen.rfind("keys-ready\n");
    out.screens.push_back(from == std::string::npos ? screen : screen.substr(from));
  }
  out.developerMode = rt->Snapshot().DeveloperModeEnabled;
  EXPECT_TRUE(out.developerMode);

  // Deleting the chat's only session takes the bot out of the chat.
  const Json del = CardValue(env.Buttons(sid), "delete_session").value_or(Json::object());
  e2e::FrameAnswer a = env.PressValue(del, "", "ou_dev", "oc_group", Json::object(), road);
  out.deletion = {a.Code, a.Data};
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Data, Toast("info", "会话已删除，机器人已退出群聊"));
  out.liveAfterDeletion = env.Live(sid);
  out.botRemovals = env.BotRemovals("oc_group");
  EXPECT_FALSE(out.liveAfterDeletion);
  EXPECT_EQ(out.botRemovals, 1u);
  return out;
}

TEST(LarkCardActionRoads, AButtonDoesTheSameThroughAnEventFrameAsThroughACardFrame) {
  const RoadOutcome event = PressAll(Road::Event);
  const RoadOutcome card = PressAll(Road::Card);
  EXPECT_EQ(event.answers, card.answers);
  EXPECT_EQ(event.screens, card.screens);
  EXPECT_EQ(event.developerMode, card.developerMode);
  EXPECT_EQ(event.deletion, card.deletion);
  EXPECT_EQ(event.liveAfterDeletion, card.liveAfterDeletion);
  EXPECT_EQ(event.botRemovals, card.botRemovals);
}

}  // namespace
}  // namespace kivo::lark::testing
