/*
 * Checks the notification card layout by building sample notifications and examining the card,
 * title, menu select, context line and selector row made from them. One shared list of named
 * samples feeds both the comparison with stored JSON and the scan of element ids, and its first
 * entry also serves the key order test. The remaining tests start from a small base notification,
 * change a few fields and look at single values in the result. The fixture switches a line-merging
 * setting that lives outside the tests off for each test and puts the old value back afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cards/notify_settings.h"
#include "common/atomic_file.h"
#include "lark/card_layout.h"
#include "kivo_test_paths.h"

namespace kivo::lark {
namespace {

using session::WaitingNotification;

// KIVO_WRITE_CARD_GOLDENS=1 rewrites the golden files from the layout; the
// rewritten files are read and checked by hand before they are committed.
bool writeGoldens() {
  // getenv gives null for an unset variable, and building a std::string from null is undefined, so
  // the null test has to come first. Only the exact text "1" switches writing on; "true" or "01"
  // leaves it off.
  const char* v = std::getenv("KIVO_WRITE_CARD_GOLDENS");
  return v != nullptr && std::string(v) == "1";
}

// The case name is the file stem, so "menu_model" maps to tests/lark/golden/menu_model.json in the
// source tree. Renaming a case means renaming its file too.
std::string goldenPath(const std::string& name) {
  return std::string(KIVO_SOURCE_DIR) + "/tests/lark/golden/" + name + ".json";
}

// Sets just the identity fields and leaves the rest at the defaults of the struct, so a test shows
// exactly the fields it depends on. The title tests rely on the name "build".
WaitingNotification base() {
  WaitingNotification n;
  n.SessionID = "s1";
  n.Name = "build";
  n.UpdateNo = 2;
  return n;
}

// The two flags sit side by side with the same type: current comes first, default second. A swap
// compiles and changes which option ends up preselected.
screen::TerminalInteractionOption option(std::string id, std::string label, bool current = false, bool def = false,
                                         std::string input = "") {
  screen::TerminalInteractionOption o;
  o.ID = std::move(id);
  o.Label = std::move(label);
  o.Current = current;
  o.Default = def;
  o.Input = std::move(input);
  return o;
}

// Works on its own copy and returns it, so the caller's notification keeps its values.
WaitingNotification developer(WaitingNotification n) {
  n.DeveloperModeEnabled = true;
  n.MentionModeEnabled = true;
  n.AgentOptions = {{"claude", "Claude Code", "claude", "claude"}, {"codex", "Codex", "codex", "codex"}};
  n.WorkspaceOptions = {{"主目录", "/tmp/w0", true}, {"项目", "/tmp/w1", false}};
  n.AgentID = "claude";
  n.AgentKind = "claude";
  // The directory is that of the second workspace while the first one carries the true flag, so
  // the context and the flag point at different entries here.
  n.AgentContext = screen::TerminalAgentContext{"/tmp/w1", "opus", "High"};
  n.TerminalURL = "http://127.0.0.1:7070/?session=s1";
  return n;
}

struct GoldenCase {
  std::string name;
  WaitingNotification n;
};

// A new entry needs a golden file of the same name, or the comparison stops at the failed read.
// The list must not be empty, because the key order test takes element 0.
std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  {
    auto n = base();
    n.Content = "ls done\nfile.txt";
    n.SnapshotSource = "screen";
    cases.push_back({"waiting", n});
  }
  {
    auto n = developer(base());
    n.Content = "reply";
    n.SnapshotSource = "claude_hook:last_assistant_message";
    cases.push_back({"waiting_developer", n});
  }
  {
    auto n = base();
    n.Running = true;
    n.Content = "正在执行中，请稍等。";
    cases.push_back({"running", n});
  }
  {
    auto n = base();
    n.Content = "Agent 正在启动，请稍等。";
    n.SuppressUpdateTip = true;
    n.SnapshotSource = "startup";
    n.Startup = true;
    n.StartupInputEnabled = true;
    cases.push_back({"startup", n});
  }
  {
    auto n = base();
    n.Content = "Agent 启动完成。";
    n.SnapshotSource = "startup:complete";
    n.Startup = true;
    n.StartupComplete = true;
    n.AgentKind = "claude";
    n.AgentContext = screen::TerminalAgentContext{"/srv/app", "", ""};
    cases.push_back({"startup_complete", n});
  }
  {
    auto n = base();
    n.Content = "Agent 启动失败。";
    n.SnapshotSource = "startup:complete";
    n.Startup = true;
    n.StartupComplete = true;
    // Failure is set on top of Startup and StartupComplete, not in place of them; the title test
    // combines the flags in the same way.
    n.StartupFailed = true;
    n.AgentKind = "claude";
    cases.push_back({"startup_failed", n});
  }
  {
    auto n = base();
    n.Content = "Select model";
    n.SuppressUpdateTip = true;
    n.SnapshotSource = "screen";
    screen::TerminalInteraction t;
    // At 23 characters this is longer than the 20 that an element id keeps, so the id scan sees a
    // shortened id on this card.
    t.ID = "ti_0123456789abcdef0123";
    t.Kind = std::string(screen::kInteractionCodexModel);
    t.Title = "Select model";
    t.Options = {option("opt_1", "gpt-5", true, false, "1"), option("opt_2", "gpt-5-mini", false, false, "2")};
    n.Interaction = t;
    cases.push_back({"menu_model", n});
  }
  {
    auto n = base();
    n.Content = "Resume";
    n.SnapshotSource = "screen";
    screen::TerminalInteraction t;
    t.ID = "ti_aaaaaaaaaaaaaaaaaaaa";
    t.Kind = std::string(screen::kInteractionCodexResume);
    // A single option has to be enough for this kind, since the id scan counts on this card to
    // carry a select.
    t.Options = {option("opt_1", "fix the parser", false, true)};
    n.Interaction = t;
    cases.push_back({"menu_resume", n});
  }
  {
    auto n = developer(base());
    n.Content = "old reply";
    n.Disabled = true;
    n.SuppressUpdateTip = true;
    cases.push_back({"disabled", n});
  }
  {
    auto n = base();
    n.Content = "我来看看";
    n.AssistantModeEnabled = true;
    n.AssistantName = " 张三 ";
    n.DeveloperModeEnabled = true;
    cases.push_back({"assistant", n});
  }
  {
    auto n = base();
    n.Content = "结果：\n| 名称 | 数量 |\n|---|---|\n| a | 1 |";
    n.SnapshotSource = "screen";
    cases.push_back({"table", n});
  }
  return cases;
}

// These go into every golden card, so a change here can alter all the files. The padded entry and
// the one with an empty first field are there so that the goldens record how both are handled.
const std::vector<LarkCustomShortcut> kShortcuts = {{" 部署 ", " make deploy "}, {"", "ignored"}};

class CardLayout : public ::testing::Test {
 protected:
  // The old value must be read before the switch, or TearDown would restore false whatever was set
  // before. TearDown also runs after a fatal assertion in the test body.
  void SetUp() override {
    saved_ = cards::LarkNotifyMergeWrappedLines();
    cards::SetLarkNotifyMergeWrappedLines(false);
  }
  void TearDown() override { cards::SetLarkNotifyMergeWrappedLines(saved_); }
  bool saved_ = false;
};

TEST_F(CardLayout, EveryCardKindMatchesItsGolden) {
  for (const auto& c : goldenCases()) {
    auto text = LarkNotificationCardContent(kShortcuts, c.n);
    ASSERT_TRUE(text.ok()) << c.name;
    auto got = JsonParse(*text);
    ASSERT_TRUE(got.ok()) << c.name;
    if (writeGoldens()) {
      // A truthy result means the write failed. In this mode nothing is compared, so a passing run
      // says only that the files were written.
      ASSERT_FALSE(WriteFileAtomic(goldenPath(c.name), JsonDumpIndented(*got) + "\n", 0644)) << c.name;
      continue;
    }
    auto golden = ReadFile(goldenPath(c.name));
    ASSERT_TRUE(golden.ok()) << c.name << ": " << golden.error().message();
    auto want = JsonParse(*golden);
    ASSERT_TRUE(want.ok()) << c.name;
    // Both sides become nlohmann::json, whose objects are sorted by key, so key order and spacing
    // in the file do not count here. A mismatch lets the loop go on to the next card, while the
    // assertions above end the test.
    EXPECT_EQ(nlohmann::json(*got), nlohmann::json(*want)) << c.name << "\n" << JsonDumpIndented(*got);
  }
}

// Every element_id in the card, with where it was found.
void collectElementIDs(const nlohmann::json& v, const std::string& at,
                       std::vector<std::pair<std::string, std::string>>& out) {
  // Walks depth first and builds the path on the way down, for example
  // "menu_model.body.elements[0]". The path recorded with an id is that of the object holding it;
  // scalars end the walk.
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      // A value that is not a string is kept as its dump, because get<std::string> would throw. A
      // number 7 is recorded as "7" and then fails the first-letter rule.
      if (k == "element_id") out.emplace_back(at, child.is_string() ? child.get<std::string>() : child.dump());
      collectElementIDs(child, at + "." + k, out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) collectElementIDs(v[i], at + "[" + std::to_string(i) + "]", out);
  }
}

// An id has to begin with a letter, stay within the limit and hold only letters, digits and
// underscores. The casts matter because the ctype functions are undefined for negative char
// values, which bytes above 127 can be.
bool acceptedElementID(const std::string& id) {
  if (id.empty() || id.size() > kLarkElementIDLimit || !std::isalpha(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

TEST_F(CardLayout, EveryElementIDIsOneTheCardAccepts) {
  // Counts ids over all cards, so the test cannot pass merely because the walk found none.
  size_t seen = 0;
  for (const auto& c : goldenCases()) {
    auto text = LarkNotificationCardContent(kShortcuts, c.n);
    ASSERT_TRUE(text.ok()) << c.name;
    std::vector<std::pair<std::string, std::string>> ids;
    collectElementIDs(nlohmann::json::parse(*text), c.name, ids);
    for (const auto& [at, id] : ids) EXPECT_TRUE(acceptedElementID(id)) << at << ": \"" << id << "\"";
    seen += ids.size();
  }
  EXPECT_GE(seen, 2u);  // the two menu cards carry one each
}

// The 23-character id is cut to its first 20 for the element. Two ids that differ only after that
// point would share an element id, so the callback value has to carry the full one.
TEST_F(CardLayout, MenuSelectCutsItsElementIDButItsCallbackKeepsTheWholeInteraction) {
  auto n = base();
  screen::TerminalInteraction t;
  t.ID = "ti_0123456789abcdef0123";
  t.Kind = std::string(screen::kInteractionCodexModel);
  t.Options = {option("opt_1", "a", true), option("opt_2", "b")};
  n.Interaction = t;
  auto select = LarkTerminalInteractionElement(n.SessionID, n.Interaction);
  ASSERT_TRUE(select.has_value());
  auto s = nlohmann::json(*select);
  EXPECT_EQ(s["element_id"], "ti_0123456789abcdef0");
  EXPECT_EQ(s["behaviors"][0]["value"]["interaction_id"], "ti_0123456789abcdef0123");
}

TEST_F(CardLayout, KeysAreWrittenInLexicalOrder) {
  auto text = LarkNotificationCardContent({}, goldenCases()[0].n);
  ASSERT_TRUE(text.ok());
  // rfind with position 0 matches only at the very start, which makes it a prefix test. The raw
  // text is searched because parsing could lose the order; the expected strings also require
  // output without spaces.
  EXPECT_EQ(text->rfind(R"({"body":{"elements":[)", 0), 0u) << *text;
  EXPECT_NE(text->find(R"("config":{"update_multi":true,"wide_screen_mode":true},"header")"), std::string::npos);
}

// Each row sets its flags on a fresh base, and together they fix the precedence: running beats a
// menu, disabled removes the running suffix but not the startup one, and failed beats complete.
TEST_F(CardLayout, TitleNamesTheState) {
  struct Case {
    const char* name;
    std::function<void(WaitingNotification&)> set;
    std::string want;
  };
  screen::TerminalInteraction menu;
  // An id without kind or options is enough for the menu suffix, so the title does not depend on
  // whether a select can be built.
  menu.ID = "ti_1";
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, "build"},
      {"running", [](auto& n) { n.Running = true; }, "build（Running）"},
      {"running disabled", [](auto& n) { n.Running = n.Disabled = true; }, "build"},
      {"menu", [&](auto& n) { n.Interaction = menu; }, "build（等待选择）"},
      {"menu running", [&](auto& n) { n.Interaction = menu; n.Running = true; }, "build（Running）"},
      {"startup", [](auto& n) { n.Startup = true; }, "build（启动中）"},
      {"startup disabled keeps suffix", [](auto& n) { n.Startup = n.Disabled = true; }, "build（启动中）"},
      {"startup complete", [](auto& n) { n.Startup = n.StartupComplete = true; }, "build（启动完成）"},
      {"startup failed", [](auto& n) { n.Startup = n.StartupComplete = n.StartupFailed = true; }, "build（启动失败）"},
  };
  for (const auto& c : cases) {
    auto n = base();
    c.set(n);
    EXPECT_EQ(LarkNotificationTitle(n), c.want) << c.name;
  }
}

// Lists top-level elements only, in order; whatever sits inside a column_set is not shown. The
// card must have body.elements, and each element a string tag.
std::vector<std::string> bodyTags(const Json& card) {
  std::vector<std::string> out;
  for (const auto& e : card["body"]["elements"]) out.push_back(e["tag"].get<std::string>());
  return out;
}

// Content stays empty in these rows, yet the startup and developer rows still expect markdown. Its
// absence from the menu rows therefore comes from the menu or the disabled flag, not from the
// empty content.
TEST_F(CardLayout, BodyElementsByCardKind) {
  struct Case {
    const char* name;
    std::function<void(WaitingNotification&)> set;
    std::vector<std::string> want;
  };
  screen::TerminalInteraction model;
  model.ID = "ti_1";
  model.Kind = std::string(screen::kInteractionCodexModel);
  model.Options = {option("opt_1", "a", true), option("opt_2", "b")};
  const std::vector<Case> cases = {
      {"menu running shows no menu and no content", [&](auto& n) { n.Interaction = model; n.Running = true; },
       {"column_set"}},
      {"menu disabled shows nothing", [&](auto& n) { n.Interaction = model; n.Disabled = true; }, {}},
      {"unbuildable menu shows no content",
       [&](auto& n) {
         // The menu is copied into the notification before it is cut to one option, so later rows
         // still see the model with two. One option is too few for this kind.
         n.Interaction = model;
         n.Interaction->Options.resize(1);
       },
       {"column_set"}},
      {"startup with assistant keeps its buttons", [](auto& n) { n.Startup = true; n.AssistantName = "张三"; },
       {"markdown", "column_set"}},
      {"startup with a menu", [&](auto& n) { n.Startup = n.StartupInputEnabled = true; n.Interaction = model; },
       {"select_static", "column_set"}},
      {"developer context without selectors",
       [](auto& n) {
         n.DeveloperModeEnabled = true;
         n.AgentContext = screen::TerminalAgentContext{"/x", "", ""};
       },
       {"markdown", "hr", "div", "column_set", "column_set"}},
  };
  for (const auto& c : cases) {
    auto n = base();
    c.set(n);
    EXPECT_EQ(bodyTags(LarkNotificationCard({}, n)), c.want) << c.name;
  }
}

TEST_F(CardLayout, LaunchEnvironmentIsNeverShown) {
  auto n = base();
  // The spaces around the equals sign must not hide the assignment. One such line replaces the
  // whole content, including the harmless "more", and the startup flag picks which fixed sentence
  // appears.
  n.Content = "export KIVO_SESSION_TOKEN = abc\nmore";
  Json card = LarkNotificationCard({}, n);
  EXPECT_EQ(card["body"]["elements"][0]["content"], "正在执行中，请稍等。");
  n.Startup = true;
  card = LarkNotificationCard({}, n);
  EXPECT_EQ(card["body"]["elements"][0]["content"], "Agent 正在启动，请稍等。");
  // Searches the dump of the entire card, so the value would also be found outside the first
  // element.
  EXPECT_EQ(JsonDump(card).find("abc"), std::string::npos);
}

// The steps reuse and change one interaction, so each depends on what the earlier ones left in it.
TEST_F(CardLayout, InteractionSelect) {
  screen::TerminalInteraction t;
  t.ID = "ti_1";
  t.Kind = std::string(screen::kInteractionTerminalMenu);
  t.Title = "Pick one";
  t.Options = {option("opt_1", "only")};
  auto one = LarkTerminalInteractionElement("s1", t);
  ASSERT_TRUE(one.has_value()) << "a terminal menu with one option still gives a select";
  EXPECT_EQ((*one)["placeholder"]["content"], "Pick one");
  // Only the kind changes here: the single option that was enough for a terminal menu no longer
  // gives a select.
  t.Kind = "other_kind";
  EXPECT_FALSE(LarkTerminalInteractionElement("s1", t).has_value());
  // The option with a blank id is dropped, leaving two of three, which is enough for this kind.
  // The title is still "Pick one", but the placeholder now names the default.
  t.Options = {option("opt_1", "a", false, true), option(" ", "skipped"), option("opt_3", "c", false, true)};
  auto sel = LarkTerminalInteractionElement("s1", t);
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ((*sel)["options"].size(), 2u);
  EXPECT_EQ((*sel)["initial_option"], "opt_1") << "the first default without a current option";
  EXPECT_EQ((*sel)["placeholder"]["content"], "请选择选项（默认：a）");
  // Ties go opposite ways: among several defaults the first wins, among several current options
  // the last.
  t.Options = {option("opt_1", "a", true), option("opt_2", "b", true)};
  sel = LarkTerminalInteractionElement("s1", t);
  EXPECT_EQ((*sel)["initial_option"], "opt_2") << "the last current option";
  EXPECT_EQ((*sel)["behaviors"][0]["value"],
            (Json{{"kivo_action", "terminal_select"}, {"session_id", "s1"}, {"interaction_id", "ti_1"}}));
  // An id of spaces counts as empty, and then even two usable options give no select.
  t.ID = "  ";
  EXPECT_FALSE(LarkTerminalInteractionElement("s1", t).has_value());
}

// Text is trimmed first, then measured in characters, with the ellipsis counted in the limit.
// "abcd" at 3 keeps two letters plus the ellipsis, and four Chinese characters, 12 bytes, are cut
// the same way. A limit of 0 means no cut.
TEST_F(CardLayout, TextTruncation) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  abc  ", 3, "abc"}, {"abcd", 3, "ab…"}, {"abcd", 1, "…"}, {"abcd", 0, "abcd"}, {"汉字汉字", 3, "汉字…"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateLarkInteractionText(c.text, c.limit), c.want) << c.text;
  std::string label(150, 'x');
  // The label limit is 100 characters: 99 kept plus the ellipsis.
  EXPECT_EQ(LarkTerminalInteractionOptionLabel(option("o", label)), std::string(99, 'x') + "…");
  EXPECT_EQ(LarkTerminalInteractionOptionLabel(option("o", "go", false, true, " 3 ")), "3. go（默认）");
  // With both flags set only the current mark is shown. The input is an escape sequence for the
  // down arrow key, so it gives no prefix, unlike the "3" above.
  EXPECT_EQ(LarkTerminalInteractionOptionLabel(option("o", "go", true, true, "\x1b[B")), "go（当前）");
}

// Without a directory the model and reasoning are left out even when set, and only the label can
// still produce a line. A want of nullopt means no element at all.
TEST_F(CardLayout, AgentContextLine) {
  struct Case {
    const char* name;
    std::optional<screen::TerminalAgentContext> ctx;
    std::string label;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no directory, no label", screen::TerminalAgentContext{"", "m", "High"}, "", std::nullopt},
      {"no directory, a label", screen::TerminalAgentContext{"", "m", "High"}, "Codex", "Agent：Codex"},
      {"everything", screen::TerminalAgentContext{" /d ", " m ", "High"}, "Codex",
       "Agent：Codex · 目录：/d · 模型：m · Reasoning：High"},
      {"no context", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = LarkTerminalAgentContextElement(c.ctx, c.label);
    // Stops the test on a mismatch, which makes it valid to dereference want below whenever an
    // element exists.
    ASSERT_EQ(e.has_value(), c.want.has_value()) << c.name;
    if (e) {
      EXPECT_EQ((*e)["text"]["content"], *c.want) << c.name;
    }
  }
}

TEST_F(CardLayout, SelectorRow) {
  auto n = base();
  n.AgentOptions = {{"codex", "Codex", "codex", "codex"}};
  EXPECT_FALSE(LarkAgentWorkspaceSelectorRow(n).has_value()) << "one agent option gives no agent select";
  n.WorkspaceOptions = {{"only", "/tmp/only", false}};
  auto row = LarkAgentWorkspaceSelectorRow(n);
  ASSERT_TRUE(row.has_value()) << "one workspace option is enough";
  ASSERT_EQ((*row)["columns"].size(), 1u);
  // The select is the second element of its column, hence index 1 throughout this test.
  EXPECT_EQ((*row)["columns"][0]["elements"][1]["name"], "kivo_workspace");
  EXPECT_FALSE((*row)["columns"][0]["elements"][1].contains("initial_option"));

  // "/tmp/b/" and "/tmp/./b" both match the context directory "/tmp/b" once normalized. The result
  // is the matching option's own spelling, not the context's.
  n.WorkspaceOptions = {{"a", "/tmp/a", true}, {"b", "/tmp/b/", false}, {"b2", "/tmp/./b", false}};
  n.AgentContext = screen::TerminalAgentContext{"/tmp/b", "", ""};
  row = LarkAgentWorkspaceSelectorRow(n);
  EXPECT_EQ((*row)["columns"][0]["elements"][1]["initial_option"], "/tmp/./b") << "the last match beats a default";
  // Without a context directory to match, the flagged workspace is chosen.
  n.AgentContext.reset();
  row = LarkAgentWorkspaceSelectorRow(n);
  EXPECT_EQ((*row)["columns"][0]["elements"][1]["initial_option"], "/tmp/a");

  // The second agent option adds an agent column in front, so column 0 now holds the agent select
  // and no longer the workspace one.
  n.AgentOptions.push_back({"claude", "Claude Code", "claude", "claude"});
  n.AgentID = "";
  // Matched despite the spaces and the capital letter.
  n.AgentKind = " Claude ";
  row = LarkAgentWorkspaceSelectorRow(n);
  ASSERT_EQ((*row)["columns"].size(), 2u);
  EXPECT_EQ((*row)["columns"][0]["elements"][1]["initial_option"], "claude") << "the kind when no agent id";
}

// The agent id is matched without regard to case or outer spaces, and the label found is trimmed.
TEST_F(CardLayout, AgentLabel) {
  auto n = base();
  n.AgentOptions = {{"My-Agent", " Mine ", "custom", "run"}};
  n.AgentID = " my-agent ";
  EXPECT_EQ(LarkNotificationAgentLabel(n), "Mine");
  n.AgentID = "";
  // No option here mentions codex, so this label has to come from the kind itself. The exact
  // wording is left open.
  n.AgentKind = "codex";
  EXPECT_FALSE(LarkNotificationAgentLabel(n).empty());
  // The option list does contain "custom" as a third field, yet the label stays empty: without an
  // agent id the options are not searched by kind.
  n.AgentKind = "custom";
  EXPECT_EQ(LarkNotificationAgentLabel(n), "");
  n.AgentKind = "unknown";
  EXPECT_EQ(LarkNotificationAgentLabel(n), "");
}

// The bytes cover several kinds of damage: 0xff, which UTF-8 never uses, a lead byte followed by
// "(", a three-byte sequence cut short at the end, and the overlong pair c0 af. By default
// nlohmann's dump throws on such input, so it has to be replaced on the way to the text.
TEST_F(CardLayout, InvalidUTF8NeverFails) {
  auto n = developer(base());
  n.Name = "bad\xff";
  n.Content = "x\xc3(\xe2\x82";
  n.AssistantName = "";
  screen::TerminalInteraction t;
  t.ID = "ti_\xfe";
  t.Kind = std::string(screen::kInteractionTerminalMenu);
  t.Title = "\xff";
  t.Options = {option("opt_1", "\xc0\xaf", true)};
  // Two passes are needed because a menu takes the place of the content: the first covers the
  // damaged content, the second the damaged menu.
  for (bool menu : {false, true}) {
    if (menu) n.Interaction = t;
    auto text = LarkNotificationCardContent({{"\xff", "\xfe"}}, n);
    ASSERT_TRUE(text.ok());
    auto parsed = JsonParse(*text);
    ASSERT_TRUE(parsed.ok()) << *text;
    // The bytes ef bf bd are U+FFFD, the replacement character, standing where the name had 0xff.
    EXPECT_NE(text->find("bad\xef\xbf\xbd"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo::lark
