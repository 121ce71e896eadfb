// Card actions against the real executable: the fake platform presses the
// buttons and selects of the cards the service actually sent (their values
// read from the recorded card JSON), and the fake agents' log shows what
// reached them. A menu answered from its select types the option's keys,
// "重启 Agent" starts the agent again, the agent select switches to another
// agent (the fake stands in for both Codex and Claude Code), the workspace
// select moves it to a directory, and "删除会话" is the developer's alone: it deletes the session and
// takes the bot out of the chat. The presses come as the platform's own
// clients get them, "card.action.trigger" event frames; one case sends a
// frame of type "card" instead.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

using namespace std::chrono_literals;

const char kSendRoute[] = "POST /open-apis/im/v1/messages";
const char kRemoveBotRoute[] = "DELETE /open-apis/im/v1/chats/:chat_id/members";
const char kMessagesPrefix[] = "/open-apis/im/v1/messages";

Json cardOf(const std::string& body) {
  Json b = ParseJson(body);
  if (!b.is_object() || !b["content"].is_string()) return Json();
  auto card = JsonParse(b["content"].get<std::string>());
  return card.ok() ? *card : Json();
}

// The element of a card whose callback names action: its value, and the
// element itself (a select's options).
struct Control {
  Json value;
  Json element;
};
std::optional<Control> findControl(const Json& node, const std::string& action) {
  if (node.is_object()) {
    if (auto b = node.find("behaviors"); b != node.end() && b->is_array()) {
      for (const auto& behaviour : *b) {
        if (behaviour.is_object() && behaviour.contains("value") && behaviour["value"].is_object() &&
            behaviour["value"].value("kivo_action", "") == action) {
          return Control{behaviour["value"], node};
        }
      }
    }
  }
  if (node.is_object() || node.is_array()) {
    for (const auto& child : node) {
      if (auto found = findControl(child, action)) return found;
    }
  }
  return std::nullopt;
}

// A select's option value by its label.
std::string optionValue(const Json& select, const std::string& label) {
  for (const auto& o : select.value("options", Json::array())) {
    if (o["text"]["content"] == label) return o["value"].get<std::string>();
  }
  return "";
}

class CardActionsE2E : public RenderedLarkServiceTest {
 protected:
  void Start() {
    // One fake stands in for both agents; its log shows what reached either.
    for (const char* program : {"claude", "codex"}) {
      AddEnv(WithFakeAgent(box_, "kivo-fake-arrow-menu-agent.sh", program));
    }
    agentLog_ = box_.root() + "/agents.log";
    AddEnv({{"KIVO_FAKE_AGENT_LOG", agentLog_}});
    SetDeveloper("ou_dev");
    // Every card gets an id of its own, recorded with the card, so that the
    // test presses the controls of a card the service knows by that id.
    auto answer = [this](const fakes::RecordedRequest& r) {
      std::lock_guard lk(mu_);
      const std::string id = "om_card_" + std::to_string(sent_.size() + 1);
      if (ParseJson(r.Body).value("msg_type", "") == "interactive") sent_.push_back({id, cardOf(r.Body)});
      return fakes::FakeReply(200, JsonDump(Json{{"code", 0},
                                                 {"msg", "ok"},
                                                 {"data", {{"message_id", id}, {"root_id", ""}, {"parent_id", ""}}}}));
    };
    fake_.SetHandler(kReplyRoute, answer);
    fake_.SetHandler(kSendRoute, answer);
    StartService();
  }

  // The latest state of every card the service sent: created, then patched.
  std::vector<std::pair<std::string, Json>> cards() {
    std::vector<std::pair<std::string, Json>> out;
    {
      std::lock_guard lk(mu_);
      out = sent_;
    }
    for (const auto& r : fake_.Requests()) {
      if (r.Method != "PATCH" || r.Path.rfind(kMessagesPrefix, 0) != 0) continue;
      const std::string id = r.Path.substr(r.Path.rfind('/') + 1);
      for (auto& [cid, card] : out) {
        if (cid == id) card = cardOf(r.Body);
      }
    }
    return out;
  }
  // The newest card offering action (with its id), optionally one whose JSON holds text.
  std::optional<std::pair<std::string, Control>> newestWith(const std::string& action, const std::string& text = "") {
    auto all = cards();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!text.empty() && JsonDump(it->second).find(text) == std::string::npos) continue;
      if (auto c = findControl(it->second, action)) return std::make_pair(it->first, *c);
    }
    return std::nullopt;
  }
  std::optional<std::pair<std::string, Control>> waitFor(const std::string& action, const std::string& text = "") {
    std::optional<std::pair<std::string, Control>> found;
    WaitUntil([&] { return (found = newestWith(action, text)).has_value(); }, 120s);
    return found;
  }

  // The control on the newest card the service sent, once that card has it.
  std::optional<std::pair<std::string, Control>> waitForOnNewest(const std::string& action) {
    std::optional<std::pair<std::string, Control>> found;
    WaitUntil([&] {
      auto all = cards();
      if (all.empty()) return false;
      auto c = findControl(all.back().second, action);
      if (c) found = std::make_pair(all.back().first, *c);
      return c.has_value();
    }, 120s);
    return found;
  }

  // The press as the platform's own clients get it, a "card.action.trigger"
  // event frame; the answer written back for it.
  FrameAnswer press(const std::string& op, const std::string& card, const Json& action) {
    return send(CardActionEventFrame(CardActionCallback(op, card, "oc_dev", action)));
  }
  // The same press sent the other way the platform has, as a frame of type "card".
  FrameAnswer pressAsCardFrame(const std::string& op, const std::string& card, const Json& action) {
    return send(CardActionFrame(CardActionCallback(op, card, "oc_dev", action)));
  }
  // A chat message starts the bot's default agent, Codex; its menu comes back
  // as a card with a select, and choosing "Teal" on it, pressed through the
  // given road, moves the agent's cursor down one row and presses Enter.
  enum class Road { Event, CardFrame };
  void startAndChooseTeal(Road road) {
    Start();
    ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_dev", "group", "ou_dev", "the banner"}).Bytes));
    ASSERT_TRUE(logShows("started codex")) << Diagnostics();
    auto menu = waitFor("terminal_select", "Teal");
    ASSERT_TRUE(menu) << Diagnostics();
    const std::string teal = optionValue(menu->second.element, "Teal");
    ASSERT_FALSE(teal.empty()) << JsonDump(menu->second.element);
    const Json action = {{"value", menu->second.value}, {"option", teal}};
    const FrameAnswer answer =
        road == Road::Event ? press("ou_dev", menu->first, action) : pressAsCardFrame("ou_dev", menu->first, action);
    EXPECT_EQ(answer.Data, toast("info", "已选择 Teal"));
    ASSERT_TRUE(logShows("chose Teal")) << Diagnostics();
    EXPECT_EQ(logCount("chose Crimson"), 0u);  // the cursor moved before Enter
  }
  FrameAnswer send(const EventFrame& f) {
    EXPECT_TRUE(fake_.SendBinary(f.Bytes));
    auto a = WaitForFrameAnswer(fake_, f.Seq);
    EXPECT_TRUE(a.has_value()) << Diagnostics();
    EXPECT_EQ(a.value_or(FrameAnswer{}).Code, 200) << Diagnostics();
    return a.value_or(FrameAnswer{});
  }

  size_t logCount(const std::string& line) {
    std::ifstream in(agentLog_);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  bool logShows(const std::string& line, size_t times = 1) {
    return WaitUntil([&] { return logCount(line) >= times; }, 90s);
  }
  std::string Diagnostics() {
    std::string all;
    for (const auto& [id, card] : cards()) all += id + " " + JsonDump(card) + "\n";
    std::ifstream in(agentLog_);
    std::string agents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all + "\n--- agents:\n" + agents + "\n--- stderr:\n" + kivo_->Stderr();
  }

  static Json toast(const std::string& type, const std::string& text) {
    return Json{{"toast", {{"type", type}, {"content", text}}}};
  }

  std::string agentLog_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> sent_;
};

TEST_F(CardActionsE2E, MenuChoiceRestartAgentSwitchAndDeletionFromTheCards) {
  ASSERT_NO_FATAL_FAILURE(startAndChooseTeal(Road::Event));

  // Developer mode from the card the choice was made on, once that card shows
  // the choice as made, so that the agent buttons show on the cards that follow.
  auto devToggle = waitFor("toggle_developer_mode", "选择已结束");
  ASSERT_TRUE(devToggle) << Diagnostics();
  EXPECT_EQ(press("ou_dev", devToggle->first, {{"value", devToggle->second.value}}).Data,
            toast("info", "已开启开发者模式"));

  // A later card carries the restart button; someone other than the developer
  // is refused, the developer's press starts the agent again.
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_2", "oc_dev", "group", "ou_dev", "the header"}).Bytes));
  auto restart = waitFor("restart_agent", "the header");
  ASSERT_TRUE(restart) << Diagnostics();
  EXPECT_EQ(press("ou_other", restart->first, {{"value", restart->second.value}}).Data,
            toast("warning", "只有开发者可以执行此操作"));
  EXPECT_EQ(press("ou_dev", restart->first, {{"value", restart->second.value}}).Data, toast("info", "正在重启 Agent"));
  ASSERT_TRUE(logShows("started codex", 2)) << Diagnostics();

  // The restarted agent is asked to read the chat; its menu in answer is
  // answered from the card too, two rows down this time.
  auto again = waitFor("terminal_select", "kivo-feishu-context");
  ASSERT_TRUE(again) << Diagnostics();
  const std::string amber = optionValue(again->second.element, "Amber");
  ASSERT_FALSE(amber.empty()) << JsonDump(again->second.element);
  EXPECT_EQ(press("ou_dev", again->first, {{"value", again->second.value}, {"option", amber}}).Data,
            toast("info", "已选择 Amber"));
  ASSERT_TRUE(logShows("chose Amber")) << Diagnostics();

  // The agent select of the newest card, once it offers one, switches to Claude Code.
  auto select = waitForOnNewest("agent_select");
  ASSERT_TRUE(select) << Diagnostics();
  const std::string claude = optionValue(select->second.element, "Claude Code");
  ASSERT_FALSE(claude.empty()) << JsonDump(select->second.element);
  auto switched = press("ou_dev", select->first, {{"value", select->second.value}, {"option", claude}});
  EXPECT_EQ(switched.Data, toast("info", "正在切换至 Claude Code")) << Diagnostics();
  ASSERT_TRUE(logShows("started claude")) << Diagnostics();

  // The switched agent reads the chat too; its menu is answered as it stands.
  auto third = waitFor("terminal_select", "kivo-feishu-context");
  ASSERT_TRUE(third) << Diagnostics();
  const std::string crimson = optionValue(third->second.element, "Crimson");
  ASSERT_FALSE(crimson.empty()) << JsonDump(third->second.element);
  EXPECT_EQ(press("ou_dev", third->first, {{"value", third->second.value}, {"option", crimson}}).Data,
            toast("info", "已选择 Crimson"));
  ASSERT_TRUE(logShows("chose Crimson")) << Diagnostics();

  // The workspace select of the newest card: the switch is typed to the agent
  // and the answer names the directory the session is in now.
  auto workspace = waitForOnNewest("workspace_select");
  ASSERT_TRUE(workspace) << Diagnostics();
  const std::string dir = optionValue(workspace->second.element, "默认目录");
  ASSERT_FALSE(dir.empty()) << JsonDump(workspace->second.element);
  EXPECT_EQ(press("ou_other", workspace->first, {{"value", workspace->second.value}, {"option", dir}}).Data,
            toast("warning", "只有开发者可以执行此操作"));
  EXPECT_EQ(press("ou_dev", workspace->first, {{"value", workspace->second.value}, {"option", dir}}).Data,
            toast("info", "已成功切换目录：" + dir))
      << Diagnostics();

  // Deletion: refused for anyone but the developer; the developer's deletes
  // the session and takes the bot out of the chat.
  auto del = waitForOnNewest("delete_session");
  ASSERT_TRUE(del) << Diagnostics();
  EXPECT_EQ(press("ou_other", del->first, {{"value", del->second.value}}).Data,
            toast("warning", "只有开发者可以执行此操作"));
  EXPECT_TRUE(fake_.Requests(kRemoveBotRoute).empty());
  EXPECT_EQ(press("ou_dev", del->first, {{"value", del->second.value}}).Data,
            toast("info", "会话已删除，机器人已退出群聊"));
  auto removals = fake_.Requests(kRemoveBotRoute);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].Path, "/open-apis/im/v1/chats/oc_dev/members");
  EXPECT_EQ(ParseJson(removals[0].Body)["id_list"], Json::array({"cli_e2e"}));
}

// The other road a press takes from the platform: a frame of type "card"
// around the same callback. The menu's choice is typed and answered as it is
// through the event road.
TEST_F(CardActionsE2E, AMenuChoiceSentAsACardFrameIsTypedAndAnswered) {
  startAndChooseTeal(Road::CardFrame);
}

}  // namespace
}  // namespace kivo::e2e
