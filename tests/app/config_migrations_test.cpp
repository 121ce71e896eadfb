/*
 * Checks how old configuration files are brought up to date at a start, and the agent functions
 * behind that: lookup by id, validation and the first choice of a default. A migration case writes
 * an old file, loads it, applies the migrations with a made-up detector and compares the stored
 * keys. The same file then goes through a second start, which must change nothing. The detectors
 * return fixed answers, so the results do not depend on the programs installed on the machine.
 */
#include <gtest/gtest.h>

#include "app/config_agents.h"
#include "app/config_file.h"
#include "app/config_json.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::FixedEnv;
using testing::Slurp;
using testing::SlurpJson;
using testing::Spit;
using testing::TempDir;

// The result of the lookup is dereferenced without a check, so the id has to be a built-in one.
Json BuiltinJson(const char* id) { return AgentConfigToJson(*BuiltinAgent(id)); }

// Builds the expected agent list from the built-in agents plus extra entries. Each position refers
// to the list as it is after the earlier insertions and must not exceed its length. Position 5
// lies behind codex, claude and the three viruz agents, and in front of traecli.
Json AllBuiltinsWith(std::vector<std::pair<size_t, Json>> extra) {
  Json list = Json::array();
  for (const auto& a : BuiltinAgents()) list.push_back(AgentConfigToJson(a));
  for (const auto& [at, agent] : extra) list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), agent);
  return list;
}

// The detector returns the given options whatever list it is asked about. It holds its own copy,
// since it outlives the argument.
AgentDetector Detects(std::vector<AgentOption> options) {
  return [options](const std::vector<AgentConfig>&) { return options; };
}

const AgentOption kClaudeOption{"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"};
// Tests put this option in front of the built-in one to show that the first choice skips custom
// agents.
const AgentOption kCustomOption{"mine", "Mine", "custom", "run-mine"};

struct MigrationCase {
  const char* name;
  Json old_file;
  std::vector<AgentOption> detected;
  // Whether the first start is expected to write the file; the second one must not in either case.
  bool written;
  Json expect;  // keys of the file after the start
};

// Each old file is started twice: the first start migrates it (or leaves it), the
// second start finds nothing left to do and leaves the file's bytes alone.
TEST(ConfigMigrationTest, OldFilesBecomeCurrentOnes) {
  const Json viruz = BuiltinJson("viruz");
  const Json codex = BuiltinJson("codex");
  // A file in which agents, default id and the three older agent fields already agree, so no
  // migration applies. Cases that patch it test a single step on its own.
  const Json migrated_base = {{"agents", AllBuiltinsWith({})},
                              {"default_agent_id", "codex"},
                              {"agent_name", codex["name"]},
                              {"agent_kind", "codex"},
                              {"agent_command", codex["command"]}};
  // The base is taken by value, so patching leaves migrated_base as it was. In a merge patch a
  // null would remove the key instead of storing null.
  auto with = [](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };

  // Waits are changed only as a pair: 500 and 500 become 5000, but 500 and 800 stay. An older
  // custom command joins the list under the id "custom", unless an agent with the same trimmed
  // command is there. Renaming touches ids and kinds, while the command of the custom-id entry
  // "helper" stays as written. Of two ids that differ only in case, "e" and "E", the first is
  // kept. A default id whose agent was dropped stays in the file, but the older agent fields are
  // emptied.
  const std::vector<MigrationCase> cases = {
      {"fresh file picks the first detected built-in agent",
       Json::object(),
       {kCustomOption, kClaudeOption},
       true,
       {{"agents", AllBuiltinsWith({})},
        {"default_agent_id", "claude"},
        {"agent_name", "Claude Code"},
        {"agent_kind", "claude"},
        {"agent_command", kClaudeOption.Command},
        {"onboarding_completed", true}}},
      {"fresh file with nothing installed gets the agents but no default",
       Json::object(),
       {kCustomOption},
       true,
       {{"agents", AllBuiltinsWith({})},
        {"agent_name", ""},
        {"agent_kind", ""},
        {"agent_command", ""},
        {"onboarding_completed", false}}},
      {"an upper-case built-in id takes the built-in values",
       {{"agents", {{{"id", "Codex"}, {"name", "My Codex"}, {"kind", "codex"}, {"command", "codex --mine"}}}},
        {"default_agent_id", "CODEX"}},
       {},
       true,
       {{"agents", AllBuiltinsWith({})},
        {"default_agent_id", "codex"},
        {"agent_name", "Codex"},
        {"agent_command", codex["command"]}}},
      {"one custom agent lands after the viruz agents",
       {{"agents", {{{"id", " Mine "}, {"name", " Mine "}, {"kind", "Custom"}, {"command", " run-mine "}}}},
        {"default_agent_id", "mine"}},
       {},
       true,
       {{"agents", AllBuiltinsWith({{5, {{"id", "mine"}, {"name", "Mine"}, {"kind", "custom"}, {"command", "run-mine"}}}})},
        {"default_agent_id", "mine"},
        {"agent_name", "Mine"},
        {"agent_kind", "custom"},
        {"agent_command", "run-mine"}}},
      {"a legacy custom command becomes the agent custom",
       {{"agent_kind", "custom"}, {"agent_command", "my-agent --go"}, {"agent_name", ""}},
       {kClaudeOption},
       true,
       {{"agents",
         AllBuiltinsWith(
             {{5, {{"id", "custom"}, {"name", "自定义 Agent"}, {"kind", "custom"}, {"command", "my-agent --go"}}}})},
        {"default_agent_id", "custom"},
        {"agent_name", "自定义 Agent"},
        {"agent_kind", "custom"},
        {"agent_command", "my-agent --go"},
        {"onboarding_completed", false}}},
      {"a legacy command already in the list is not added twice",
       {{"agents", {{{"id", "tool"}, {"name", "Tool"}, {"kind", "custom"}, {"command", "tool run"}}}},
        {"agent_kind", "custom"},
        {"agent_command", " tool run "}},
       {},
       true,
       {{"agents", AllBuiltinsWith({{5, {{"id", "tool"}, {"name", "Tool"}, {"kind", "custom"}, {"command", "tool run"}}}})},
        {"default_agent_id", "tool"},
        {"agent_command", "tool run"}}},
      {"aiden ids become viruz ids",
       {{"agents",
         {{{"id", "aiden"}, {"name", "Aiden"}, {"kind", "aiden"},
           {"command", "VIRUZ_USE_1X_AGENT=1 aiden --permission-mode agentFull"}},
          {{"id", "aiden-claude"}, {"name", "Aiden X Claude"}, {"kind", "aiden-claude"}, {"command", "aiden x claude"}},
          {{"id", "helper"}, {"name", "Helper"}, {"kind", "aiden"}, {"command", "aiden --helper"}}}},
        {"default_agent_id", "aiden"},
        {"agent_name", "Aiden"},
        {"agent_kind", "aiden"},
        {"agent_command", "VIRUZ_USE_1X_AGENT=1 aiden --permission-mode agentFull"}},
       {},
       true,
       {{"agents",
         {codex, BuiltinJson("claude"), viruz, BuiltinJson("viruz-codex"), BuiltinJson("viruz-claude"),
          {{"id", "helper"}, {"name", "Helper"}, {"kind", "viruz"}, {"command", "aiden --helper"}},
          BuiltinJson("traecli")}},
        {"default_agent_id", "viruz"},
        {"agent_name", "Viruz"},
        {"agent_kind", "viruz"},
        {"agent_command", "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull"}}},
      {"a legacy aiden kind chooses viruz",
       {{"agent_kind", "aiden"}, {"agent_command", "aiden"}},
       {},
       true,
       {{"default_agent_id", "viruz"}, {"agent_name", "Viruz"}, {"agent_command", viruz["command"]}}},
      {"the last command of preset 999999 was the agent",
       {{"session_start_presets", {{"999999", {{"commands", {"cd ~/src", " codex --yolo "}}}}}}},
       {kClaudeOption},
       true,
       {{"default_agent_id", "codex"}, {"agent_kind", "codex"}, {"agent_command", codex["command"]}}},
      {"entries without name, command or known kind are dropped",
       {{"agents",
         {{{"id", "a"}, {"name", ""}, {"kind", "custom"}, {"command", "x"}},
          {{"id", "b"}, {"name", "B"}, {"kind", "gemini"}, {"command", "gemini"}},
          {{"id", "c"}, {"name", "C"}, {"kind", "custom"}, {"command", " "}},
          {{"id", ""}, {"name", "D"}, {"kind", "custom"}, {"command", "d"}},
          {{"id", "e"}, {"name", "E"}, {"kind", "custom"}, {"command", "e"}},
          {{"id", "E"}, {"name", "E2"}, {"kind", "custom"}, {"command", "e2"}}}},
        {"default_agent_id", "b"}},
       {},
       true,
       {{"agents", AllBuiltinsWith({{5, {{"id", "e"}, {"name", "E"}, {"kind", "custom"}, {"command", "e"}}}})},
        {"default_agent_id", "b"},
        {"agent_name", ""},
        {"agent_kind", ""},
        {"agent_command", ""}}},
      {"waits of 500 and 500 become 5000",
       with(migrated_base, {{"fast_waiting_transition_ms", 500}, {"conservative_waiting_transition_ms", 500}}),
       {},
       true,
       {{"fast_waiting_transition_ms", 5000}, {"conservative_waiting_transition_ms", 5000}}},
      {"a single wait of 500 stays",
       with(migrated_base, {{"fast_waiting_transition_ms", 500}, {"conservative_waiting_transition_ms", 800}}),
       {},
       false,
       {{"fast_waiting_transition_ms", 500}, {"conservative_waiting_transition_ms", 800}}},
      {"floors at loading are no migration",
       with(migrated_base, {{"fast_waiting_transition_ms", 0}, {"lark_notify_max_lines", 0}}),
       {kClaudeOption},
       false,
       {{"fast_waiting_transition_ms", 0}, {"lark_notify_max_lines", 0}}},
      {"a current file stays as it is", migrated_base, {kClaudeOption}, false, migrated_base},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir / "conf/config.local.json";
    // The exact text is kept, so that an untouched file can be compared byte for byte.
    const std::string old_text = JsonDumpIndented(tc.old_file) + "\n";
    Spit(path, old_text);

    // Loading comes first because the migrations work on its result. It must not write by itself,
    // which the cases without a migration show.
    auto first = LoadConfig(path, FixedEnv({}));
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto wrote = ApplyStartupMigrations(path, *first, Detects(tc.detected));
    ASSERT_TRUE(wrote.ok()) << wrote.error().message();
    EXPECT_EQ(*wrote, tc.written);
    if (!tc.written) {
      EXPECT_EQ(Slurp(path), old_text);
    }

    // The file is read as plain JSON and not through LoadConfig. Loading would turn a stored wait
    // of 0 into 5000 and hide that the file still says 0.
    Json after = SlurpJson(path);
    // Only the listed keys are compared, so other keys that the write adds do not matter.
    for (const auto& [key, want] : tc.expect.items()) {
      EXPECT_EQ(after[key], want) << key;
    }

    const std::string migrated_text = Slurp(path);
    // The second start loads the file as the first one left it and uses the same detector.
    auto second = LoadConfig(path, FixedEnv({}));
    ASSERT_TRUE(second.ok()) << second.error().message();
    auto again = ApplyStartupMigrations(path, *second, Detects(tc.detected));
    ASSERT_TRUE(again.ok());
    // A migration that still found work here would rewrite the file at each start.
    EXPECT_FALSE(*again);
    EXPECT_EQ(Slurp(path), migrated_text);
  }
}

TEST(ConfigAgentsTest, AgentConfigByIDMatchesTrimmedAndAnyCase) {
  const std::vector<AgentConfig> agents = {{"codex", "Codex", "codex", "c"},
                                           {"viruz", "Viruz", "viruz", "v"},
                                           {" Mine ", "Mine", "custom", "m"}};
  EXPECT_EQ(AgentConfigByID(agents, " CODEX ").Command, "c");
  // Blanks and case are ignored for the match only; the entry comes back as stored, with the
  // blanks in its id.
  EXPECT_EQ(AgentConfigByID(agents, "mine").ID, " Mine ");
  // The older id is translated before the search, so it finds the entry of its successor.
  EXPECT_EQ(AgentConfigByID(agents, "aiden").ID, "viruz");
  // An unknown id yields an empty record and not an error, so callers have to check the result.
  EXPECT_EQ(AgentConfigByID(agents, "gemini"), AgentConfig{});
}

TEST(ConfigAgentsTest, ValidateAgentListCleansOrRefuses) {
  std::string forty_han, forty_one_han;
  // The character takes three bytes in UTF-8, so the two names have 120 and 123 bytes. A limit of
  // 40 that counted bytes would refuse both, which shows that characters are counted.
  for (int i = 0; i < 40; ++i) forty_han += "名";
  forty_one_han = forty_han + "名";

  // A built-in id takes its fixed values before the other checks, so empty fields next to it are
  // accepted. Its real name then counts in the search for duplicates: "codex" as a custom name
  // clashes with "Codex". Names are compared without regard to case, and a repeated id gives the
  // same message as a repeated name. The kind is checked before the command, so an entry with a
  // wrong kind and no command is reported for its kind.
  const struct {
    const char* name;
    std::vector<AgentConfig> in;
    std::string error;                // empty: accepted
    std::vector<AgentConfig> cleaned;  // when accepted
  } cases[] = {
      {"built-in ids take the built-in values",
       {{" CLAUDE ", "x", "custom", "y"}, {"aiden-codex", "", "", ""}},
       "",
       {*BuiltinAgent("claude"), *BuiltinAgent("viruz-codex")}},
      {"custom agents are trimmed",
       {{" My ", " Mine ", " Custom ", " run "}},
       "",
       {{"my", "Mine", "custom", "run"}}},
      {"forty Chinese characters fit", {{"long", forty_han, "custom", "x"}}, "", {{"long", forty_han, "custom", "x"}}},
      {"another kind", {{"g", "Gemini", "gemini", "gemini"}}, "自定义 Agent 类型无效", {}},
      {"empty command", {{"a", "A", "custom", "  "}}, "Agent 名称和启动命令不能为空", {}},
      {"empty id", {{"", "A", "custom", "a"}}, "Agent 名称和启动命令不能为空", {}},
      {"forty-one Chinese characters", {{"long", forty_one_han, "custom", "x"}}, "Agent 名称不能超过 40 个字符", {}},
      {"names differing in case", {{"a", "Tool", "custom", "a"}, {"b", "TOOL", "custom", "b"}}, "Agent 名称不能重复", {}},
      {"the same id twice", {{"a", "One", "custom", "a"}, {" A ", "Two", "custom", "b"}}, "Agent 名称不能重复", {}},
      {"a custom name equal to a built-in one", {{"codex", "", "", ""}, {"c2", "codex", "custom", "x"}},
       "Agent 名称不能重复", {}},
      {"first failure wins", {{"g", "G", "gemini", ""}, {"a", "", "custom", ""}}, "自定义 Agent 类型无效", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ValidateAgentList(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, tc.cleaned);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, so a change of wording has to be repeated in the table.
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST(ConfigAgentsTest, ValidateDefaultAgentNeedsAnAvailableAgent) {
  const std::vector<AgentConfig> agents = {*BuiltinAgent("codex"), *BuiltinAgent("claude")};
  std::vector<std::vector<AgentConfig>> asked;
  // Records each list it is asked about, which lets the test check when the detector runs and with
  // what. It holds references to the local variables and is used only within this test.
  auto detect = [&](const std::vector<AgentConfig>& list) {
    asked.push_back(list);
    std::vector<AgentOption> out;
    for (const auto& a : list) {
      // Only claude counts as installed, so codex is configured but not available.
      if (a.ID == "claude") out.push_back({a.ID, a.Name, a.Kind, a.Command});
    }
    return out;
  };

  auto missing = ValidateDefaultAgent(agents, "traecli", detect);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "必须选择一个可用的默认 Agent");
  // An id that is not in the configured list is refused before the detector runs, even though
  // traecli is a built-in agent.
  EXPECT_TRUE(asked.empty());

  // The id is configured this time, so the failure comes from the detector's answer and has
  // another message.
  auto unavailable = ValidateDefaultAgent(agents, "codex", detect);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().message(), "默认 Agent 当前不可用");

  // The id is matched trimmed and in any case, and the result is the configured entry.
  auto ok = ValidateDefaultAgent(agents, " Claude ", detect);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, *BuiltinAgent("claude"));
  // The two calls come from the codex and claude attempts. The ASSERT protects the access to the
  // second entry below.
  ASSERT_EQ(asked.size(), 2u);
  // Only the chosen agent is passed to the detector, not the whole list.
  EXPECT_EQ(asked[1], (std::vector<AgentConfig>{*BuiltinAgent("claude")}));
}

TEST(ConfigAgentsTest, FirstUseChoiceKeepsAConfiguredAgent) {
  Config c = DefaultConfig();
  c.AgentKind = "custom";
  c.AgentCommand = "mine";
  // A command is already set, so nothing is chosen and the record stays as it was, with onboarding
  // still open.
  EXPECT_FALSE(AutoSelectFirstUseAgent({kClaudeOption}, c));
  EXPECT_EQ(c.AgentCommand, "mine");
  EXPECT_FALSE(c.OnboardingCompleted);

  // A command of blanks counts as not configured, even though the kind still says "custom".
  c.AgentCommand = "  ";
  // The custom option comes first but is passed over, so the built-in claude is chosen. The choice
  // also fills the kind and completes the onboarding.
  EXPECT_TRUE(AutoSelectFirstUseAgent({kCustomOption, kClaudeOption}, c));
  EXPECT_EQ(c.DefaultAgentID, "claude");
  EXPECT_EQ(c.AgentKind, "claude");
  EXPECT_TRUE(c.OnboardingCompleted);
}

}  // namespace
}  // namespace kivo::app
