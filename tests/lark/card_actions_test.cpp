// Card callbacks sent by the fake platform over the long connection (as
// "card.action.trigger" event frames, or as card frames where only that road
// takes the payload), answered by the real card actions on live bash
// sessions: the toast (or nothing) that comes back, the bytes the session's
// terminal gets, the platform requests the action causes and the state it
// leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lark/card_actions_support.h"

namespace kivo::lark::testing {
namespace {

using namespace std::chrono_literals;

// A missing element is recorded as a failure without stopping the test. The empty object returned
// then lets the case tables below be built to the end, where reading the empty optional would not.
Json valueFor(const Json& card, const std::string& action, const std::string& key = "") {
  auto v = CardValue(card, action, key);
  EXPECT_TRUE(v.has_value()) << "no " << action << " " << key << " on the card";
  return v.value_or(Json::object());
}

// The value is taken by copy, so a case can change one member of a button while the shared buttons
// stay as the card layout wrote them.
Json with(Json value, const std::string& member, const Json& v) {
  value[member] = v;
  return value;
}

// A refusal is an ordinary answer here: the frame's code stays 200 and the warning toast carries
// the reason. The cases share one session, so the checks after the loop cover what the whole run
// of presses did to it.
TEST(LarkCardActions, RefusalsAnswerTheirWarningAndLeaveTheSessionAlone) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  const Json buttons = env.Buttons(sid);
  // A deletion that goes through removes the session's upload folder. The folder is made here so
  // that its presence at the end shows that the refused deletion touched nothing.
  std::filesystem::create_directories(env.uploads + "/" + sid + "/lark");
  const Json startup = LarkStartupInputFormElement(sid);
  const Json agentSelect = {{"kivo_action", "agent_select"}, {"session_id", sid}};
  const Json workspaceSelect = {{"kivo_action", "workspace_select"}, {"session_id", sid}, {"update_no", 3}};
  const Json menuSelect = {{"kivo_action", "terminal_select"}, {"session_id", sid}, {"interaction_id", "ti_1"}};
  // Takes the action as it stands, whatever its type, so a case can pass an array where an object
  // belongs. The result is text, like the hand-written payloads that are not valid JSON, and so
  // one table holds both.
  auto event = [](const std::string& op, const Json& action, const std::string& chat = "oc_group") {
    return JsonDump(e2e::CardActionCallback(op, "om_card", chat, action, "cli_test"));
  };
  using Road = CardActionsEnv::Road;
  // For cases whose action has nothing beside its value. Those that also need an option, a form or
  // an input value go through event directly.
  auto valueEvent = [&](const std::string& op, const Json& value, const std::string& chat = "oc_group") {
    return event(op, Json{{"value", value}}, chat);
  };
  // Callbacks come as event frames; what names no event type, or has the
  // older shape, comes only as a card frame.
  struct Case {
    const char* name;
    std::string payload;
    const char* toast;
    // A row that names no road goes as an event frame. The rows that name the card road are the
    // ones with broken JSON, without an event type or in the older shape.
    Road road = Road::Event;
  } cases[] = {
      {"payload that is no JSON", "{not json", "无效操作", Road::Card},
      {"event without action", R"({"schema":"2.0","event":{"operator":{"open_id":"ou_dev"}}})", "无效操作", Road::Card},
      {"action of the wrong type", event("ou_dev", Json::array()), "无效操作"},
      {"value of the wrong type", event("ou_dev", Json{{"value", "refresh"}}), "无效操作"},
      {"older shape with an unknown action",
       JsonDump(Json{{"open_message_id", "om_card"},
                     {"open_chat_id", "oc_group"},
                     {"operator", {{"open_id", "ou_dev"}}},
                     {"action", {{"value", {{"kivo_action", "launch"}, {"session_id", sid}}}}}}),
       "未知操作", Road::Card},
      {"older shape with a message id of the wrong type", R"({"open_message_id":7,"action":{}})", "无效操作",
       Road::Card},
      {"unknown action", valueEvent("ou_dev", with(valueFor(buttons, "refresh"), "kivo_action", "launch")), "未知操作"},
      {"action name with a leading blank", valueEvent("ou_dev", with(valueFor(buttons, "refresh"), "kivo_action", " refresh")),
       "未知操作"},
      {"no session id on an unknown card", valueEvent("ou_dev", with(valueFor(buttons, "refresh"), "session_id", "")),
       "未找到会话"},
      {"session that is not live", valueEvent("ou_dev", with(valueFor(buttons, "refresh"), "session_id", "sess-999")),
       "会话不在线"},
      {"unsupported key", valueEvent("ou_dev", with(valueFor(buttons, "shortcut", "esc"), "key", "f1")), "不支持的快捷键"},
      {"empty custom command",
       valueEvent("ou_dev", Json{{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", "  "}}),
       "指令为空"},
      {"agent switch without developer mode", event("ou_dev", Json{{"value", agentSelect}, {"option", "codex"}}),
       "请先开启开发者模式"},
      {"agent restart without developer mode", valueEvent("ou_dev", valueFor(buttons, "restart_agent")),
       "请先开启开发者模式"},
      {"deletion by someone else", valueEvent("ou_other", valueFor(buttons, "delete_session")), "只有开发者可以执行此操作"},
      {"restart by someone else", valueEvent("ou_other", valueFor(buttons, "restart_agent")), "只有开发者可以执行此操作"},
      {"agent switch by someone else", event("ou_other", Json{{"value", agentSelect}, {"option", "codex"}}),
       "只有开发者可以执行此操作"},
      {"workspace switch by someone else", event("ou_other", Json{{"value", workspaceSelect}, {"option", "/tmp"}}),
       "只有开发者可以执行此操作"},
      // The session's own refusal, as it stands: its shell still runs the round it started with.
      {"workspace switch while the session runs", event("ou_dev", Json{{"value", workspaceSelect}, {"option", "/etc"}}),
       "当前任务正在进行中，无法切换目录"},
      {"developer mode by someone else", valueEvent("ou_other", valueFor(buttons, "toggle_developer_mode")),
       "只有配置的开发者可以切换开发者模式"},
      {"assistant mode by someone else", valueEvent("ou_other", valueFor(buttons, "toggle_assistant_mode")),
       "只有配置的开发者可以切换助理模式"},
      {"startup form of a session that is gone",
       event("ou_dev", Json{{"value", with(valueFor(startup, "startup_submit"), "session_id", "sess-999")},
                            {"form_value", {{"kivo_startup_input", "1"}}}}),
       "会话不存在或已离线"},
      {"startup form without input",
       event("ou_dev", Json{{"value", valueFor(startup, "startup_submit")}, {"form_value", {{"kivo_startup_input", " "}}},
                            {"input_value", ""}}),
       "请输入启动选项或确认内容"},
      {"startup form when no agent is starting",
       event("ou_dev", Json{{"value", valueFor(startup, "startup_submit")}, {"form_value", {{"kivo_startup_input", "1"}}}}),
       "启动卡片已失效"},
      {"menu choice from another chat", event("ou_dev", Json{{"value", menuSelect}, {"option", "opt_1"}}, "oc_other"),
       "该选择不属于当前群聊"},
  };
  // The payloads are sent as text through PressRaw, because Press takes a Json and could not carry
  // the one that does not parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::FrameAnswer a = env.PressRaw(c.payload, c.road);
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Data, Toast("warning", c.toast));
  }
  // Nothing happened to the session, its chat or its files.
  EXPECT_TRUE(env.Live(sid));
  EXPECT_EQ(env.BotRemovals("oc_group"), 0u);
  EXPECT_TRUE(std::filesystem::exists(env.uploads + "/" + sid + "/lark"));
  // EXPECT_TRUE above does not stop the test, so a session that is gone must not be dereferenced
  // here. The default record takes its place and the failure already noted stands.
  auto rec = env.Live(sid) ? env.env.manager->GetRuntime(sid)->Snapshot() : session::Session{};
  EXPECT_FALSE(rec.DeveloperModeEnabled);
  EXPECT_FALSE(rec.AssistantModeEnabled);
}

// n arrays, one inside the other, around a number.
std::string Nest(size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); }

// The two depths are 65, a small one that is already refused, and a million, where a reader that
// recursed once per level would run out of stack. The payloads are joined as text, so the test
// itself never has to build or dump a value that deep.
TEST(LarkCardActions, CallbacksAndEventsNestedTooDeeplyAreRefusedAndTheServiceStays) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  const Json buttons = env.Buttons(sid);
  const std::string refresh = JsonDump(valueFor(buttons, "refresh"));
  const std::string startup = JsonDump(valueFor(LarkStartupInputFormElement(sid), "startup_submit"));
  // The callback's object, its event, its action and the member inside make four levels.
  auto callback = [](const std::string& action) {
    return R"({"schema":"2.0","header":{"event_type":"card.action.trigger"},"event":{"operator":{"open_id":"ou_dev"},)"
           R"("context":{"open_message_id":"om_card","open_chat_id":"oc_group"},"action":{)" +
           action + "}}}";
  };
  for (size_t levels : {size_t{65}, size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    // Four levels lie around the arrays, so 65 levels need 61 arrays: callback object 1, event 2,
    // action 3, value or form_value 4, then 5 to 65.
    const std::string inner = Nest(levels - 4);
    // The closing brace of the dumped button value is cut off so that one more member fits into
    // the same object: {"a":1} becomes {"a":1,"x":[[1]]}. The value still names a real action and
    // session, so the depth is what gets it refused.
    const std::string deepValue = R"("value":)" + refresh.substr(0, refresh.size() - 1) + R"(,"x":)" + inner + "}";
    // Here the value is the intact one of the startup form and the depth sits in the typed input,
    // so the refusal has to cover the members beside the value too.
    const std::string deepForm = R"("value":)" + startup + R"(,"form_value":{"kivo_startup_input":)" + inner + "}";
    for (const std::string& action : {deepValue, deepForm}) {
      // PressRaw sends a card frame by default. On that road the depth comes back as a normal
      // answer, code 200 with a toast, unlike the event frame below, which is answered with 500.
      e2e::FrameAnswer a = env.PressRaw(callback(action));
      EXPECT_EQ(a.Code, 200);
      EXPECT_EQ(a.Data, Toast("warning", "无效操作"));
    }
    // An event frame as deep fails as a whole: no handler sees it.
    auto frame = e2e::DataFrame(
        "event", "frame-deep-" + std::to_string(levels),
        R"({"schema":"2.0","header":{"event_type":"im.message.receive_v1"},"event":{"x":)" + Nest(levels - 2) + "}}");
    // Two objects lie around the arrays in this frame, the outer one and its event, so 65 levels
    // are made of 63 arrays.
    ASSERT_TRUE(env.fake.SendBinary(frame.Bytes));
    auto answer = e2e::WaitForFrameAnswer(env.fake, frame.Seq);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Code, 500);
  }
  // The connection, the card actions and the session are all still there.
  EXPECT_TRUE(env.Live(sid));
  // This press goes over the same connection as the deep frames, so an answer to it shows that the
  // connection outlived them.
  EXPECT_EQ(env.PressValue(valueFor(buttons, "refresh")).Code, 200);
}

// The cases run in order on one terminal, so their order is part of what is checked. Some of the
// input is untidy on purpose: " Escape " with blanks and a capital still types one 1b, and " 1 "
// types just 31.
TEST(LarkCardActions, ShortcutsTypeTheirKeysAndCommandsTheirText) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  env.PrintKeys(sid);
  const Json buttons = env.Buttons(sid);
  // The first case leaves the session id blank, so this entry is what leads from om_known to the
  // session. On a card that is not in the registry the same blank id is refused, as the refusals
  // test shows.
  env.registry->Remember(sid, {"om_known"});
  const auto keys = CardActionsEnv::Keys;
  struct Case {
    const char* name;
    Json value;
    std::string card;
    std::string shows;  // what the byte printer shows after the press
  } cases[] = {
      // The first key pressed on a card makes it the session's current card.
      {"a card the registry knows names its session", with(valueFor(buttons, "shortcut", "esc"), "session_id", ""),
       "om_known", keys("1b")},
      {"Escape is one ESC", with(valueFor(buttons, "shortcut", "esc"), "key", " Escape "), "om_known", keys("1b")},
      {"Enter", valueFor(buttons, "shortcut", "enter"), "om_known", keys("0d")},
      {"Ctrl-C", valueFor(buttons, "shortcut", "ctrl_c"), "om_known", keys("03")},
      {"quitting the agent is two Ctrl-C", with(valueFor(buttons, "shortcut", "esc"), "key", "quit_agent"), "om_known",
       keys("03 03")},
      // Typed text starts a round, whose card is the next current one: the
      // presses below come from a blank card id, which every card check passes.
      {"the model picker is /model and Enter", valueFor(buttons, "shortcut", "model"), "",
       keys("2f 6d 6f 64 65 6c 0d")},
      {"a number is typed without Enter",
       Json{{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", " 1 "}}, "", keys("31")},
      // The Escape right after the number shows that no Enter came between.
      {"a key after the number", valueFor(buttons, "shortcut", "esc"), "", keys("1b")},
      {"a bot's own command with Enter",
       Json{{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", "ab"}}, "", keys("61 62 0d")},
  };
  // Starts with the marker line PrintKeys waited for and grows by each case's lines. After the
  // first two cases it is "keys-ready", " 1b" and " 1b", each on its own line, so a byte too many
  // or too few shows up at the case that caused it.
  std::string shown = "keys-ready\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::FrameAnswer a = env.PressValue(c.value, c.card);
    EXPECT_EQ(a.Code, 200);
    // A press that typed its keys answers with no toast at all; a toast here would mean a refusal
    // or a failure.
    EXPECT_TRUE(a.Data.is_null()) << a.Data.dump();
    // Bytes accumulate on the screen: each case's bytes follow the earlier ones.
    shown += c.shows;
    EXPECT_TRUE(env.ScreenShows(sid, shown)) << env.env.manager->GetRuntime(sid)->OutputSnapshot();
  }
}

// The start-up card's form answers the agent's start-up question: a number
// goes in by itself, any other text with Enter; neither starts a round.
TEST(LarkCardActions, TheStartupFormTypesItsAnswerIntoTheStartingSession) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  env.PrintKeys(sid);
  auto rt = env.env.manager->GetRuntime(sid);
  // The form is taken only while an agent is starting. Without this phase the presses would get
  // the "启动卡片已失效" warning of the refusals test.
  session::RuntimeSessionTestPeer::SetStartupPhase(*rt, cards::StartupCardPhase::kAgentStarting);
  // The id returned belongs to the card the session now counts as its start-up card. The presses
  // below come from that id, and the last check asks whether it is still the active one.
  const std::string card = rt->BeginStartupNotification("");
  ASSERT_FALSE(card.empty()) << "the start-up card went out";
  // One submit value serves all three cases, since the typed answer travels beside the value and
  // not in it.
  const Json submit = valueFor(LarkStartupInputFormElement(sid), "startup_submit");
  struct Case {
    const char* name;
    // PressValue adds the value to these members to form the action. The last case has an empty
    // form_value, so its answer comes from input_value: "n" gives 6e 0d.
    Json action;  // beside the value
    std::string shows;
  } cases[] = {
      {"a number without Enter", {{"form_value", {{"kivo_startup_input", " 2 "}}}}, CardActionsEnv::Keys("32")},
      {"a text with Enter", {{"form_value", {{"kivo_startup_input", "yes"}}}}, CardActionsEnv::Keys("79 65 73 0d")},
      {"the input value when the form has none", {{"form_value", Json::object()}, {"input_value", "n"}},
       CardActionsEnv::Keys("6e 0d")},
  };
  std::string shown = "keys-ready\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pressing the same card three times works because an answer does not use the card up, so a
    // later start-up question can be answered from it as well.
    e2e::FrameAnswer a = env.PressValue(submit, card, "ou_dev", "oc_group", c.action);
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Data, Toast("info", "已提交"));
    shown += c.shows;
    EXPECT_TRUE(env.ScreenShows(sid, shown)) << rt->OutputSnapshot();
  }
  EXPECT_TRUE(rt->DiscardingStartupNotifications()) << "the agent is still starting";
  EXPECT_TRUE(rt->ActiveStartupNotification(card));
}

// A choice from the menu a card offers moves the cursor on the session's own
// screen (read here from an in-process renderer, no browser) and confirms it.
TEST(LarkCardActions, AMenuChoiceMovesTheCursorToItsRowAndConfirms) {
  // Two views of one session are used: the renderer supplies the screen on which the menu is
  // found, and the byte printer shows which keys the choice typed.
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  env.PrintKeys(sid);
  auto rt = env.env.manager->GetRuntime(sid);
  auto terminal = env.env.launcher->TerminalAt(0);
  const std::string onYes = "Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel";
  const std::string onNo = "Do you want to proceed?\n  1. Yes\n❯ 2. No\n\nEnter to confirm · Esc to cancel";
  session::testing::roundkit::Renderer renderer(rt, false);
  // The screen must be set before the fresh snapshot is requested, because the menu is read from
  // that snapshot.
  renderer.SetScreen(onYes);
  // Once the arrow is typed, the screen shows the cursor on the next row.
  renderer.OnRequest([&](const session::RuntimeEvent&) {
    // Each request looks through the writes since the start, so once the arrow is out the screen
    // keeps showing No. The comparison is with a whole write, so the arrow has to arrive as a
    // write of its own.
    for (const auto& w : terminal->Writes()) {
      if (w == "\x1b[B") renderer.SetScreen(onNo);
    }
  });
  // The snapshot is what turns the screen into a waiting session with a pending menu. The checks
  // that follow stop the test if that did not happen, since the press needs the menu's ID.
  ASSERT_TRUE(rt->RequestFreshSnapshot(std::chrono::seconds(5)));
  ASSERT_EQ(rt->Snapshot().Status, session::SessionStatus::kWaiting);
  auto menu = session::RuntimeSessionTestPeer::PendingInteraction(*rt);
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->Kind, "terminal_menu");
  // Both calls name om_card, the card the two presses below come from, so that the choice is made
  // on the card that holds the menu.
  session::RuntimeSessionTestPeer::BindInteraction(*rt, menu, "om_card");
  session::RuntimeSessionTestPeer::SetCards(*rt, "om_card", {});

  const Json value = {{"kivo_action", "terminal_select"}, {"session_id", sid}, {"interaction_id", menu->ID}};
  e2e::FrameAnswer a = env.PressValue(value, "om_card", "ou_dev", "oc_group", {{"option", "opt_2"}});
  EXPECT_EQ(a.Code, 200);
  EXPECT_EQ(a.Data, Toast("info", "已选择 No"));
  // The cursor starts on row 1 and opt_2 is row 2, so one arrow down is typed, ESC [ B or 1b 5b
  // 42, and then Enter, 0d.
  EXPECT_TRUE(env.ScreenShows(sid, "keys-ready\n" + CardActionsEnv::Keys("1b 5b 42 0d"))) << rt->OutputSnapshot();
  // The menu was taken: the same choice again is refused.
  e2e::FrameAnswer again = env.PressValue(value, "om_card", "ou_dev", "oc_group", {{"option", "opt_2"}});
  EXPECT_EQ(again.Data, Toast("warning", "该选择已失效，请刷新后重试"));
}

TEST(LarkCardActions, AnOlderCardRefusesActionsButStillRefreshes) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  env.PrintKeys(sid);
  const Json buttons = env.Buttons(sid);
  // A key pressed on a card makes it the session's current card.
  EXPECT_TRUE(env.PressValue(valueFor(buttons, "shortcut", "enter"), "om_new").Data.is_null());
  // Waits until the Enter has reached the terminal, so that the presses on the older card start
  // from a known screen.
  ASSERT_TRUE(env.ScreenShows(sid, "keys-ready\n" + CardActionsEnv::Keys("0d")));

  struct Case {
    const char* name;
    Json value;
    std::string op;
    Json toast;
  };
  // The last two rows press the same button on the same stale card. Someone else is told about the
  // developer and not about the card, which shows that the developer check comes before the card
  // check.
  const Case refused[] = {
      {"a key", valueFor(buttons, "shortcut", "enter"), "ou_dev", Toast("warning", "已失效，请点击最新卡片的按钮")},
      {"developer mode by the developer", valueFor(buttons, "toggle_developer_mode"), "ou_dev",
       Toast("warning", "已失效，请点击最新卡片的按钮")},
      {"developer mode by someone else", valueFor(buttons, "toggle_developer_mode"), "ou_other",
       Toast("warning", "只有配置的开发者可以切换开发者模式")},
  };
  // Each case pressed on the older card, with the toast it answers.
  auto pressOnOlderCard = [&](const auto& cases) {
    // The parameter is generic because the two tables are arrays of different lengths, three and
    // two, and the range loop needs the real array type.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      e2e::FrameAnswer a = env.PressValue(c.value, "om_old", c.op);
      EXPECT_EQ(a.Code, 200);
      EXPECT_EQ(a.Data, c.toast);
    }
  };
  pressOnOlderCard(refused);
  // Only the current card's key reaches the terminal.
  EXPECT_TRUE(env.PressValue(valueFor(buttons, "shortcut", "esc"), "om_new").Data.is_null());
  // Had the refused Enter been typed, a second 0d would stand between these two bytes.
  EXPECT_TRUE(env.ScreenShows(sid, "keys-ready\n" + CardActionsEnv::Keys("0d 1b")));
  EXPECT_FALSE(env.env.manager->GetRuntime(sid)->Snapshot().DeveloperModeEnabled);

  // The second row names its action under "wendle_action" instead of "kivo_action", which is
  // accepted as well.
  const Case refreshes[] = {
      {"refresh", valueFor(buttons, "refresh"), "ou_dev", Toast("info", "刷新成功")},
      {"refresh of an older card", Json{{"wendle_action", "refresh"}, {"session_id", sid}}, "ou_dev",
       Toast("info", "刷新成功")},
  };
  pressOnOlderCard(refreshes);
  // The refresh remembered the card for its session, and the card it patched is now the one that acts.
  EXPECT_EQ(env.registry->Lookup({"om_old"}), std::make_pair(sid, true));
  // ValidateNotificationAction returns an error, so a true result means that the card is refused.
  // The two checks therefore wait for om_old to be accepted and for om_new to be turned away. They
  // poll because the switch may come after the toast.
  auto rt = env.env.manager->GetRuntime(sid);
  EXPECT_TRUE(Eventually([&] { return !rt->ValidateNotificationAction("om_old"); }));
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(rt->ValidateNotificationAction("om_new")); }));
}

// The deletion itself succeeds in all four cases; they differ in whether the bot is asked to leave
// the chat and in what the toast says about it.
TEST(LarkCardActions, DeletionRemovesTheBotOnlyWhenNoSessionIsLeftInTheChat) {
  struct Case {
    const char* name;
    bool secondInChat = false;
    bool topic = false;
    bool removalFails = false;
    Json toast;
    // Counts the removal requests sent, not those that worked, so the case in which the platform
    // refuses also expects 1.
    size_t removals = 0;
  } cases[] = {
      {"the chat's last session", false, false, false, Toast("info", "会话已删除，机器人已退出群聊"), 1},
      {"one of two sessions in the chat", true, false, false, Toast("info", "会话已删除"), 0},
      {"a topic session", false, true, false, Toast("info", "会话已删除"), 0},
      {"the bot cannot leave", false, false, true,
       Toast("warning", "会话已删除，但机器人移出群聊失败，请手动移除机器人"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case starts the fake platform's request count at zero and keeps
    // sessions of earlier cases out of the chat.
    CardActionsEnv env;
    std::string sid;
    if (c.topic) {
      // The topic session names the same chat but also a topic root message. It is the chat's only
      // session here, and still its deletion must leave the bot in the chat.
      session::Session tmpl;
      tmpl.LarkChatID = "oc_group";
      tmpl.LarkTopicRootID = "om_root";
      auto made = env.env.manager->CreateSessionFromTemplate(Context::Background(), "topic", tmpl, {});
      ASSERT_FALSE(made.err);
      sid = made.session.ID;
    } else {
      sid = env.BoundSession();
    }
    std::string other = c.secondInChat ? env.BoundSession("oc_group", "other") : "";
    if (c.removalFails) {
      // The scripted reply makes the platform refuse the removal. The session, its record and its
      // files must be gone all the same, and only the toast tells of the failure.
      env.fake.Script(kRemoveBotRoute, {fakes::FakeReply(400, R"({"code":232009,"msg":"no permission"})")});
    }
    std::filesystem::create_directories(env.uploads + "/" + sid + "/lark");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // press. The folder is then not empty, and deleting the session has to remove its contents
    // too.
    std::ofstream(env.uploads + "/" + sid + "/lark/a.txt") << "upload";

    e2e::FrameAnswer a = env.PressValue(valueFor(env.Buttons(sid), "delete_session"));
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Data, c.toast);
    EXPECT_FALSE(env.Live(sid));
    auto stored = env.env.store->GetSession(Context::Background(), sid);
    // The lookup must succeed and find nothing. A store that failed to answer would not prove that
    // the record is gone.
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->found);
    EXPECT_FALSE(std::filesystem::exists(env.uploads + "/" + sid));
    EXPECT_EQ(env.BotRemovals("oc_group"), c.removals);
    if (c.removals > 0) {
      // The bot is removed under its app id, the same "cli_test" the bridge was made with.
      Json body = *JsonParse(env.fake.Requests(kRemoveBotRoute).front().Body);
      EXPECT_EQ(body["id_list"], Json::array({"cli_test"}));
    }
    if (!other.empty()) {
      EXPECT_TRUE(env.Live(other));
    }
  }
}

// The rows depend on their order: a toggle names no target state, so the same button value turns a
// mode on the first time and off the second. A row that is moved or left out changes what the
// later rows of that mode must expect.
TEST(LarkCardActions, TogglesAnswerTheNewStateAndStoreIt) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  const Json buttons = env.Buttons(sid);
  // Polls the store until the saved record satisfies the predicate, since the record may be
  // written after the toast has come back. A read that fails or finds nothing counts as not yet.
  auto stored = [&](const std::function<bool(const session::Session&)>& pred) {
    return Eventually([&] {
      auto got = env.env.store->GetSession(Context::Background(), sid);
      return got && got->found && pred(got->value);
    });
  };
  struct Case {
    const char* name;
    const char* action;
    Json toast;
    std::function<bool(const session::Session&)> state;
  } cases[] = {
      {"mention mode on", "toggle_mention_mode", Toast("info", "已开启艾特模式"),
       [](const session::Session& s) { return s.LarkMentionModeEnabled; }},
      {"mention mode off", "toggle_mention_mode", Toast("info", "已关闭艾特模式"),
       [](const session::Session& s) { return !s.LarkMentionModeEnabled; }},
      {"developer mode on", "toggle_developer_mode", Toast("info", "已开启开发者模式"),
       [](const session::Session& s) { return s.DeveloperModeEnabled; }},
      {"assistant mode on", "toggle_assistant_mode", Toast("info", "已开启助理模式"),
       [](const session::Session& s) { return s.AssistantModeEnabled; }},
      {"assistant mode off", "toggle_assistant_mode", Toast("info", "已关闭助理模式"),
       [](const session::Session& s) { return !s.AssistantModeEnabled; }},
      {"developer mode off", "toggle_developer_mode", Toast("info", "已关闭开发者模式"),
       [](const session::Session& s) { return !s.DeveloperModeEnabled; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::FrameAnswer a = env.PressValue(valueFor(buttons, c.action));
    EXPECT_EQ(a.Code, 200);
    EXPECT_EQ(a.Data, c.toast);
    EXPECT_TRUE(stored(c.state));
  }
  // The auto summary lives in the session.
  Json summary = {{"kivo_action", "toggle_auto_summary"}, {"session_id", sid}, {"update_no", 3}};
  // The same value is pressed twice and gives opposite toasts, so the state lies in the session
  // and not in the button.
  EXPECT_EQ(env.PressValue(summary).Data, Toast("info", "已开启自动总结"));
  EXPECT_TRUE(env.env.manager->GetRuntime(sid)->AutoSummaryEnabled());
  EXPECT_EQ(env.PressValue(summary).Data, Toast("info", "已关闭自动总结"));
  EXPECT_FALSE(env.env.manager->GetRuntime(sid)->AutoSummaryEnabled());
  // So does the auto refresh, for the card it was turned on from.
  Json autoRefresh = {{"kivo_action", "toggle_auto_refresh"}, {"session_id", sid}, {"update_no", 3}};
  EXPECT_EQ(env.PressValue(autoRefresh).Data, Toast("info", "已开启自动刷新"));
  EXPECT_EQ(env.PressValue(autoRefresh).Data, Toast("info", "已关闭自动刷新"));
}

// The two actions treat a missing developer in opposite ways: the toggle needs a configured
// developer to match and refuses, while deletion refuses only people other than a configured one.
// The toggle is pressed first because the deletion ends the session.
TEST(LarkCardActions, WithoutADeveloperAnyoneDeletesButNoOneTogglesDeveloperMode) {
  CardActionsEnv env("");
  const std::string sid = env.BoundSession();
  const Json buttons = env.Buttons(sid);
  EXPECT_EQ(env.PressValue(valueFor(buttons, "toggle_developer_mode"), "om_card", "ou_anyone").Data,
            Toast("warning", "只有配置的开发者可以切换开发者模式"));
  EXPECT_EQ(env.PressValue(valueFor(buttons, "delete_session"), "om_card", "ou_anyone").Data,
            Toast("info", "会话已删除，机器人已退出群聊"));
  EXPECT_FALSE(env.Live(sid));
}

}  // namespace
}  // namespace kivo::lark::testing

namespace kivo::lark::testing {
namespace {

// Looks inside each write separately, so a text split over two writes is not found. The callers
// rely on a command's text arriving in one piece.
bool WroteAny(const std::shared_ptr<session::testing::RecordingTerminal>& term, const std::string& text) {
  for (const auto& w : term->Writes()) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

// The rule needs both conditions, someone other than the developer and a chat other than the
// session's own. A press that names no chat counts as coming from another one.
TEST(LarkCardActions, ACardPressedInAnotherChatIsTheDevelopersAlone) {
  struct Case {
    const char* name;
    std::string op, chat;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"someone else in the session's own chat", "ou_other", "oc_group", false},
      {"someone else in another chat", "ou_other", "oc_other", true},
      {"someone else with no chat named", "ou_other", "", true},
      {"the developer in another chat", "ou_dev", "oc_other", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardActionsEnv env;
    const std::string sid = env.BoundSession();
    // The last terminal launched belongs to the session just made. Its recorded writes are read
    // directly, so this test needs no byte printer.
    auto term = env.env.launcher->TerminalAt(env.env.launcher->Launches() - 1);
    const std::string tag = "pressed-" + std::to_string(++n);
    // A bot's own command, a key and a switch: each reaches the session only from its chat.
    const Json command = {{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", "echo " + tag}};
    // The blank card id passes the card checks, which leaves the operator and the chat as the
    // grounds for a refusal.
    e2e::FrameAnswer typed = env.PressValue(command, "", c.op, c.chat);
    e2e::FrameAnswer key = env.PressValue(valueFor(env.Buttons(sid), "shortcut", "ctrl_c"), "", c.op, c.chat);
    const Json summaryValue = {{"kivo_action", "toggle_auto_summary"}, {"session_id", sid}, {"update_no", 3}};
    e2e::FrameAnswer summary = env.PressValue(summaryValue, "", c.op, c.chat);
    if (c.refused) {
      for (const auto& a : {typed, key, summary}) EXPECT_EQ(a.Data, Toast("warning", kDeveloperOnlyText));
      EXPECT_FALSE(WroteAny(term, tag));
      // 03 is the byte Ctrl-C types; its absence shows that the refused key stopped nothing in the
      // session.
      EXPECT_FALSE(WroteAny(term, "\x03"));
      EXPECT_FALSE(env.Runtime(sid)->AutoSummaryEnabled());
      continue;
    }
    EXPECT_TRUE(typed.Data.is_null()) << typed.Data.dump();
    EXPECT_TRUE(key.Data.is_null()) << key.Data.dump();
    EXPECT_EQ(summary.Data, Toast("info", "已开启自动总结"));
    // These checks do not poll, so the keys must already be written when the answers are in.
    EXPECT_TRUE(WroteAny(term, "echo " + tag));
    EXPECT_TRUE(WroteAny(term, "\x03"));
  }
}

// Typing has a time limit within which a failure can still go into the callback's own answer. The
// last test of the file covers the failure that comes later and is sent to the chat.
TEST(LarkCardActions, TypingThatFailsInTimeIsAnsweredWithItsFailure) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  auto term = env.env.launcher->TerminalAt(env.env.launcher->Launches() - 1);
  term->failWrites = true;
  const std::vector<std::pair<const char*, Json>> presses = {
      {"a bot's own command", {{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", "echo lost"}}},
      {"the model picker", valueFor(env.Buttons(sid), "shortcut", "model")},
  };
  for (const auto& [name, value] : presses) {
    SCOPED_TRACE(name);
    e2e::FrameAnswer a = env.PressValue(value, "");
    EXPECT_EQ(a.Code, 200);
    // A null answer is what a successful press gives, so it must be ruled out before the toast is
    // read.
    ASSERT_TRUE(a.Data.is_object()) << a.Data.dump();
    EXPECT_EQ(a.Data["toast"]["type"], "warning");
    EXPECT_NE(a.Data["toast"]["content"].get<std::string>().find("write refused by test"), std::string::npos)
        << a.Data.dump();
  }
  EXPECT_TRUE(env.ChatTexts().empty()) << "a failure answered in time is not sent again";
}

TEST(LarkCardActions, AMenuChoiceThatCouldNotBeTypedIsAWarningAndTheMenuStaysOffered) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  auto rt = env.Runtime(sid);
  auto term = env.env.launcher->TerminalAt(env.env.launcher->Launches() - 1);
  session::testing::roundkit::Renderer browser(rt, false);
  browser.SetScreen("Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel");
  // This input has to go through and the menu has to be found while the terminal still takes
  // writes; the failure is switched on only afterwards.
  ASSERT_FALSE(rt->WriteInput("x"));
  ASSERT_TRUE(rt->RequestFreshSnapshot(std::chrono::seconds(30)));
  auto menu = session::RuntimeSessionTestPeer::PendingInteraction(*rt);
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->Kind, "terminal_menu");

  term->failWrites = true;
  const Json value = {{"kivo_action", "terminal_select"}, {"session_id", sid}, {"interaction_id", menu->ID}};
  e2e::FrameAnswer a = env.PressValue(value, "", "ou_dev", "oc_group", Json{{"option", "opt_2"}});
  // The choice fails on its typing, so the toast carries the terminal's error and not the "已选择"
  // text of a choice that was made.
  EXPECT_EQ(a.Data, Toast("warning", "write refused by test"));
  // The menu still on screen is offered again on the next card.
  auto offered = session::RuntimeSessionTestPeer::NotificationInteraction(*rt, "om_next");
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->Kind, "terminal_menu");
}

// The order is fixed by the gate: the callback answers first, then the held write is let go and
// fails, and the failure is left with the chat as its way out.
TEST(LarkCardActions, TypingThatFailsAfterTheAnswerIsReportedInTheChat) {
  CardActionsEnv env;
  const std::string sid = env.BoundSession();
  auto term = env.env.launcher->TerminalAt(env.env.launcher->Launches() - 1);
  // The typing is held at its first key until the callback has answered.
  session::testing::Gate held;
  term->failWrites = true;
  term->writeGate = &held;
  // A second set of card actions with a limit of 50 ms is called directly, not through the
  // connection, so the answer comes quickly while the write is still held.
  auto actions = std::make_shared<LarkCardActions>(env.bridge, env.env.manager, env.registry,
                                                   std::chrono::milliseconds(50));
  const Json command = {{"kivo_action", "custom_shortcut"}, {"session_id", sid}, {"command", "echo late"}};
  auto answer = actions->HandleCardActionTrigger(
      Context::Background(), e2e::CardActionCallback("ou_dev", "", "oc_group", {{"value", command}}, "cli_test"));
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer->has_value()) << "answered as pressed while the keys are still on their way";
  // Makes sure the typing really waits at the gate before it opens; otherwise the write could have
  // failed before the answer was given.
  ASSERT_TRUE(held.WaitArrived());
  held.Open();
  ASSERT_TRUE(env.fake.WaitForRequests(kChatTextRoute, 1, std::chrono::seconds(10)));
  // The gate is a local declared after env and is destroyed before it, so the terminal must not
  // keep pointing to it.
  term->writeGate = nullptr;
  // Comparing the whole list shows that the failure was reported once and to the chat the press
  // came from.
  EXPECT_EQ(env.ChatTexts(), std::vector<std::string>{"oc_group: write refused by test"});
}

}  // namespace
}  // namespace kivo::lark::testing
