// Start commands through the router against real shells: the named session,
// the presets typed into it in order, the rest of the message queued; and the
// presets of a group's session when the bot is added.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/shell_quote.h"
#include "lark/router_support.h"
#include "lark/start_command_case.h"
#include "session/manager.h"
#include "session/runtime_session.h"

namespace kivo::lark::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A router whose presets each append "<code> <folder of the shell>" to a log
// file, so the log shows which presets ran, in which order and where.
class StartEnv {
 public:
  explicit StartEnv(const std::string& developer = "") : e(developer) {
    workspace = e.env.root() + "/ws dir";
    log = e.env.root() + "/presets.log";
    e.env.manager->SetDefaultWorkspaceDir(workspace);
  }
  std::string Line(const std::string& label) {
    return "printf '%s %s\\n' " + label + " \"$(basename \"$PWD\")\" >> " + ShellQuote(log);
  }
  void Codes(const std::vector<std::string>& codes) {
    std::map<std::string, LarkStartPreset> presets;
    for (const auto& c : codes) presets[c] = LarkStartPreset{{Line(c)}};
    e.bridge->Settings().SetStartPresets(presets);
  }
  void Names(const std::vector<std::string>& names) {
    std::map<std::string, LarkStartPreset> presets;
    for (const auto& n : names) presets[n] = LarkStartPreset{{"", Line("named-{{session_name}}")}};
    e.bridge->Settings().SetNamePresets(presets);
  }
  // The lines the presets wrote, once the shell has run everything typed so
  // far: a last line typed now ends the log.
  std::vector<std::string> LogLines(const std::string& id) {
    auto rt = e.Runtime(id);
    if (!rt || !rt->GetTerminal()) return {"no terminal"};
    EXPECT_TRUE(rt->GetTerminal()->Write(Line("end") + "\r"));
    std::vector<std::string> lines;
    EXPECT_TRUE(Eventually([&] {
      std::string text = ReadFile(log);
      if (text.find("end ") == std::string::npos || text.back() != '\n') return false;
      lines.clear();
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return true;
    })) << ReadFile(log);
    return lines;
  }
  std::optional<session::Session> Only() {
    auto all = e.Sessions();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1) return std::nullopt;
    return all.front();
  }

  RouterEnv e;
  std::string workspace, log;
};

TEST(StartFlow, NamesAndPresetsTypedInOrder) {
  struct Case {
    const char* what;
    StartCommandCase in;
    std::string wantName;
    std::vector<std::string> wantLog;
  };
  const std::string ws = "ws dir";
  const std::vector<Case> cases = {
      {"codes after a name", {"/start 项目A 1-3", {"1", "3", "999999"}, {}, ""}, "项目A",
       {"1 " + ws, "3 " + ws, "end " + ws}},
      {"an unconfigured code: the default list", {"/start 项目A 1-3", {"1", "999999"}, {}, ""}, "项目A 1-3",
       {"999999 " + ws, "end " + ws}},
      {"workspace only", {"/start demo 0", {"1", "999999"}, {}, ""}, "demo", {"end " + ws}},
      {"fullwidth separators", {"/start demo 1，2＋3", {"1", "2", "3", "999999"}, {}, ""}, "demo",
       {"1 " + ws, "2 " + ws, "3 " + ws, "end " + ws}},
      {"the order of the list", {"/new demo 3+1", {"1", "3"}, {}, ""}, "demo", {"3 " + ws, "1 " + ws, "end " + ws}},
      {"no codes: the default list", {"开始 demo", {"1", "999999"}, {}, ""}, "demo", {"999999 " + ws, "end " + ws}},
      {"the default name", {"/start", {"999999"}, {}, "默认"}, "默认", {"999999 " + ws, "end " + ws}},
      {"no default list configured", {"/start demo", {"1"}, {}, ""}, "demo", {"end " + ws}},
      {"a name preset alone", {"/start 日报", {"999999"}, {"日报"}, ""}, "日报", {"named-日报 work", "end work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartEnv s;
    s.Codes(c.in.codes);
    s.Names(c.in.names);
    s.e.bridge->Settings().SetDefaultStartSessionName(c.in.defaultName);
    IncomingMessage m;
    m.text = c.in.text;
    ASSERT_FALSE(s.e.Deliver(m));
    auto made = s.Only();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Name, c.wantName);
    EXPECT_EQ(made->LarkChatID, "oc_group");
    EXPECT_TRUE(made->DeveloperModeEnabled);
    EXPECT_FALSE(made->LarkMentionModeEnabled);
    EXPECT_EQ(s.LogLines(made->ID), c.wantLog);
    EXPECT_EQ(s.e.registry->Lookup({"om_1"}).first, made->ID);
    EXPECT_TRUE(s.e.Replies().empty());
  }
}

TEST(StartFlow, TheRestOfTheMessageIsQueued) {
  StartEnv s;
  s.Codes({"1"});
  IncomingMessage m;
  m.text = "/start demo 1 | echo second ｜ echo third";
  ASSERT_FALSE(s.e.Deliver(m));
  auto made = s.Only();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Name, "demo");
  std::vector<std::string> waiting;
  for (const auto& in : s.e.router->Queue().Waiting(made->ID)) waiting.push_back(in.Text);
  EXPECT_EQ(waiting, (std::vector<std::string>{"echo second", "echo third"}));
  EXPECT_EQ(s.LogLines(made->ID), (std::vector<std::string>{"1 ws dir", "end ws dir"}));
}

// Whatever the session typed by itself (an agent session makes and enters
// its workspace on its own), no preset line reached its terminal.
void ExpectNoPresetTyped(StartEnv& s, size_t launch, const std::string& id) {
  auto lines = s.LogLines(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().rfind("end ", 0), 0u) << lines.front();
  auto term = s.e.env.launcher->TerminalAt(launch);
  ASSERT_TRUE(term);
  size_t logWrites = 0;
  for (const std::string& w : term->Writes()) {
    if (w.find(ShellQuote(s.log)) != std::string::npos) ++logWrites;
  }
  EXPECT_EQ(logWrites, 1u) << "only the closing line names the log";
}

TEST(StartFlow, AnAgentCommandTypesNoPreset) {
  StartEnv s;
  s.Codes({"1", "999999"});
  s.Names({"demo"});
  s.e.env.manager->SetAgentConfig({"mine", "Mine", "custom", "echo agent-$((2+3))"}, {});
  struct Case {
    std::string text, name;
  } cases[] = {{"/start demo", "demo"}, {"/start other 1", "other"}, {"/start third", "third"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = s.e.Sessions().size();
    IncomingMessage m;
    m.id = "om_" + std::to_string(before);
    m.chat = "oc_" + std::to_string(before);
    m.text = c.text;
    ASSERT_FALSE(s.e.Deliver(m));
    auto all = s.e.Sessions();
    ASSERT_EQ(all.size(), before + 1);
    std::string id;
    for (const auto& x : all) {
      if (x.Name == c.name) id = x.ID;
    }
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(s.e.ScreenShows(id, "agent-5"));
    std::filesystem::remove(s.log);
    ExpectNoPresetTyped(s, before, id);
  }
}

TEST(StartFlow, InsideAThread) {
  struct Case {
    const char* what;
    bool topicHasSession, mentionsBot;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"the thread of a topic session", true, false, {kStartInTopicText}},
      {"the thread of a topic session, the bot mentioned", true, true, {kStartInTopicText}},
      // The router answers a thread without a session before it reads the command.
      {"a thread without a session is told to open a topic first", false, true, {kTopicUnboundText}},
      {"a thread without a session, the bot not mentioned: ignored", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartEnv s;
    s.Codes({"999999"});
    if (c.topicHasSession) {
      session::Session tmpl = session::NewSessionRecord();
      tmpl.LarkChatID = "oc_group";
      tmpl.LarkTopicRootID = "om_root";
      tmpl.LarkThreadID = "omt_1";
      ASSERT_FALSE(s.e.env.manager->CreateSessionFromTemplate(Context::Background(), "topic", tmpl, {}).err);
    }
    const size_t before = s.e.Sessions().size();
    IncomingMessage m;
    m.text = "/start demo";
    if (c.mentionsBot) {
      m.text = "@_user_1 /start demo";
      m.mentions = BotMention();
    }
    m.root = "om_root";
    m.parent = "om_root";
    m.thread = "omt_1";
    ASSERT_FALSE(s.e.Deliver(m));
    EXPECT_EQ(s.e.Sessions().size(), before);
    EXPECT_EQ(s.e.Replies("om_1"), c.replies);
    EXPECT_FALSE(std::filesystem::exists(s.log));
  }
}

TEST(StartFlow, OnlyTheDeveloperStartsSessions) {
  struct Case {
    const char* what;
    std::string developer, sender;
    bool creates;
  };
  const std::vector<Case> cases = {
      {"someone else", "ou_dev", "ou_other", false},
      {"the developer", "ou_dev", "ou_dev", true},
      {"anyone, where the bot has no developer", "", "ou_other", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartEnv s(c.developer);
    s.Codes({"999999"});
    IncomingMessage m;
    m.text = "/start demo";
    m.sender = c.sender;
    ASSERT_FALSE(s.e.Deliver(m));
    auto all = s.e.Sessions();
    if (!c.creates) {
      EXPECT_TRUE(all.empty());
      EXPECT_EQ(s.e.Replies(), std::vector<std::string>{kDeveloperOnlyText});
      EXPECT_FALSE(std::filesystem::exists(s.log));
      continue;
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.front().DeveloperModeEnabled);
    EXPECT_EQ(s.LogLines(all.front().ID), (std::vector<std::string>{"999999 ws dir", "end ws dir"}));
  }
}

TEST(StartFlow, AStartCommandThatFailsAfterMakingItsSessionNamesIt) {
  StartEnv s;
  // The store refuses to bind the session to this chat: the session exists, its binding fails.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(s.e.env.dbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_chat BEFORE UPDATE ON sessions WHEN NEW.lark_chat_id = 'oc_refused' "
                         "BEGIN SELECT RAISE(ABORT, 'chat binding refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  LarkRouteContext rc;
  rc.MessageID = "om_start";
  rc.ChatID = "oc_refused";
  rc.ChatType = "group";
  rc.SenderOpenID = "ou_dev";
  rc.SenderType = "user";
  LarkRouteResult routed =
      s.e.router->RouteIncomingWithContext({Context::Background(), std::nullopt}, "/new demo", {}, std::nullopt, rc);
  ASSERT_TRUE(routed.Err);
  EXPECT_NE(routed.Err.message().find("chat binding refused"), std::string::npos) << routed.Err.message();
  auto made = s.Only();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Name, "demo");
  EXPECT_EQ(routed.SessionID, made->ID);
}

TEST(StartFlow, TheBotAddedToAGroupPreparesItsShell) {
  struct Case {
    const char* what;
    std::string agentCommand;
    std::vector<std::string> wantLog;
  };
  const std::vector<Case> cases = {
      {"a plain shell gets the workspace and the default presets", "", {"999999 ws dir", "end ws dir"}},
      {"an agent session gets none", "echo agent-$((2+3))", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartEnv s;
    s.Codes({"1", "999999"});
    if (!c.agentCommand.empty()) s.e.env.manager->SetAgentConfig({"mine", "Mine", "custom", c.agentCommand}, {});
    Json envelope = {{"schema", "2.0"},
                     {"header", {{"event_type", "im.chat.member.bot.added_v1"}}},
                     {"event",
                      {{"chat_id", "oc_added"}, {"name", "build"}, {"operator_id", {{"open_id", "ou_dev"}}}}}};
    ASSERT_FALSE(s.e.router->HandleP2ChatMemberBotAdded(Context::Background(), envelope));
    auto made = s.Only();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Name, "build");
    if (c.agentCommand.empty()) {
      EXPECT_EQ(s.LogLines(made->ID), c.wantLog);
    } else {
      EXPECT_TRUE(s.e.ScreenShows(made->ID, "agent-5"));
      ExpectNoPresetTyped(s, 0, made->ID);
    }
  }
}

}  // namespace
}  // namespace kivo::lark::testing
