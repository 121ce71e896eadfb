// Real-looking screens from files, each with what reading it must give: the
// reply a card shows, the row that anchors the input, the menu with its keys,
// the agent's context, composer readiness, the start-up and raw texts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cards/notify_settings.h"
#include "cards/reply_selection.h"
#include "cards/screen_card_engine.h"
#include "cards/fixtures.h"
#include "screen/codex_agent_context.h"
#include "screen/codex_menu.h"
#include "screen/composer_ready.h"
#include "screen/input_anchor.h"
#include "screen/screen_lines.h"
#include "screen/terminal_menu.h"

namespace kivo::cards {
namespace {

using testing::FixtureCase;
using testing::LoadFixtures;

// Each row holds a kind, a tab and a pattern; blank rows and rows starting with '#' are skipped.
// Only the first tab splits, so a later one stays in the pattern. A row without a tab becomes the
// pattern whole, because npos + 1 wraps to 0.
std::vector<LarkNotifyDropLineRule> DefaultRules() {
  std::ifstream in(testing::FixturePath("default_drop_rules.txt"));
  std::vector<LarkNotifyDropLineRule> rules;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    std::string kind = line.substr(0, tab);
    LarkNotifyDropLineRule r;
    r.Pattern = line.substr(tab + 1);
    // Only block_head rows set Kind and Action; a row of another kind keeps the rule's defaults
    // and brings just its pattern.
    if (kind == "block_head") {
      r.Kind = kind;
      r.Action = "drop_block";
    }
    rules.push_back(r);
  }
  return rules;
}

// Words are split at white space and may come in any order: "allowed curGuard=12" sets allowed and
// curGuardLine = 12 and leaves the other fields at their defaults. Unknown words are ignored.
screen::NotifyTextAnchorPolicy PolicyOf(const std::string& text) {
  screen::NotifyTextAnchorPolicy p;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == "allowed") p.allowed = true;
    if (w == "identity") p.identity = true;
    // The key is cut off by its length, '=' included: "prevCursor=7" loses 11 characters and gives
    // 7. std::stoi throws when no number follows.
    auto value = [&](const char* key) { return std::stoi(w.substr(std::string(key).size())); };
    if (w.starts_with("prevGuard=")) p.prevGuardLine = value("prevGuard=");
    if (w.starts_with("curGuard=")) p.curGuardLine = value("curGuard=");
    if (w.starts_with("prevCursor=")) p.prevCursorLine = value("prevCursor=");
    if (w.starts_with("curCursor=")) p.curCursorLine = value("curCursor=");
  }
  return p;
}

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece. The
// result therefore has at least one element, which is why Check can read parts[0] directly.
std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(sep, pos);
    out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
    if (at == std::string::npos) return out;
    pos = at + 1;
  }
}

// Turns each backslash followed by 'e' into the single ESC byte, so that a fixture can write key
// sequences as plain text.
std::string Keys(std::string text) {
  for (size_t at; (at = text.find("\\e")) != std::string::npos;) text.replace(at, 2, "\x1b");
  return text;
}

class ScreenFixtures : public ::testing::TestWithParam<std::string> {
 protected:
  // The drop rules are set apart from any engine and would outlast this test, so TearDown replaces
  // them with an empty list.
  void SetUp() override { ASSERT_TRUE(SetLarkNotifyDropLineRules(DefaultRules()).ok()); }
  void TearDown() override { ASSERT_TRUE(SetLarkNotifyDropLineRules({}).ok()); }
};

// A case is checked only for the keys it carries. A failing ASSERT returns from this function
// alone: the rest of the case is skipped, and the test's loop goes on to the next one.
void Check(const FixtureCase& c) {
  SCOPED_TRACE(c.file + ": " + c.name);
  const std::string screenText = c.Get("screen");
  const std::string base = c.Get("baseline");
  const std::string input = c.Get("input");
  const std::string window = c.Get("window");
  const std::string token = c.Get("token");
  RoundScreen round{screenText, base, "", input, window, PolicyOf(c.Get("policy")), token};
  ScreenCardEngine engine;

  if (c.Has("reply")) { EXPECT_EQ(engine.PickNotifyContent(round), c.Get("reply")); }
  if (c.Has("raw")) { EXPECT_EQ(engine.PickRawNotifyContent(round), c.Get("raw")); }
  if (c.Has("startup")) { EXPECT_EQ(PickLarkStartupFallbackContent(screenText), c.Get("startup")); }
  if (c.Has("more")) {
    EXPECT_EQ(NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(round), c.Get("more") == "true");
  }
  if (c.Has("conservative")) { EXPECT_EQ(engine.NeedsConservativeDelay(round), c.Get("conservative") == "true"); }

  if (c.Has("anchor")) {
    std::vector<std::string> lines = screen::SplitVisibleLines(screen::TrimVisibleText(screenText));
    // The span counts in the lines of the trimmed screen, so its start must index this same
    // vector, and anchor_end is counted from there too.
    auto span = screen::NewestInputAnchorSpanWithPolicy(lines, screen::SplitVisibleLines(base), input, round.anchor);
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(lines[span->start], c.Get("anchor"));
    if (c.Has("anchor_end")) { EXPECT_EQ(span->end, std::stoul(c.Get("anchor_end"))); }
  }

  if (c.Has("menu")) {
    const std::string want = c.Get("menu");
    // "none" wants both detectors to find nothing. A "terminal_menu" value is answered by this
    // detector; for another kind it must find nothing, and the Codex detector reads the selected
    // body instead. The versions 3 and 9 differ so that swapped arguments would show below.
    std::optional<screen::TerminalInteraction> menu = screen::DetectTerminalMenu(screenText, "sess-1", 3, 9);
    if (want == "none" || !want.starts_with("terminal_menu")) { EXPECT_FALSE(menu.has_value()); }
    if (!want.starts_with("terminal_menu")) {
      menu = screen::DetectCodexTerminalInteraction(engine.SelectNotifyBody(round), "sess-1", input, 3, 9);
    }
    if (want == "none") {
      EXPECT_FALSE(menu.has_value());
    } else {
      ASSERT_TRUE(menu.has_value());
      std::vector<std::string> parts = SplitOn(want, '|');
      EXPECT_EQ(menu->Kind, parts[0]);
      std::vector<std::string> labels;
      std::vector<std::string> inputs;
      for (const auto& o : menu->Options) {
        // Options with other ids are left out of both lists, so labels and inputs stay paired by
        // position.
        if (!o.ID.starts_with("opt_")) continue;
        labels.push_back(o.Label);
        inputs.push_back(o.Input);
      }
      EXPECT_EQ(labels, SplitOn(parts[1], ';'));
      if (c.Has("inputs")) {
        std::vector<std::string> want_inputs;
        for (const auto& k : SplitOn(c.Get("inputs"), ';')) want_inputs.push_back(Keys(k));
        EXPECT_EQ(inputs, want_inputs);
      }
      if (c.Has("title")) { EXPECT_EQ(menu->Title, c.Get("title")); }
      EXPECT_EQ(menu->NotifyVersion, 3);
      EXPECT_EQ(menu->SnapshotVersion, 9);
    }
  }

  if (c.Has("context")) {
    std::optional<screen::TerminalAgentContext> ctx = screen::DetectCodexTerminalAgentContext(screenText);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->Directory + "|" + ctx->Model + "|" + ctx->Reasoning, c.Get("context"));
  }

  if (c.Has("ready")) {
    screen::ComposerSource source{true, std::stoi(c.Get("cursor"))};
    EXPECT_EQ(screen::StartupAgentComposerReady(screenText, source, c.Get("agent")), c.Get("ready") == "true");
  }
}

TEST_P(ScreenFixtures, EachScreenGivesWhatItShows) {
  for (const FixtureCase& c : LoadFixtures(GetParam())) Check(c);
}

// Test names allow only letters, digits and underscores, so the extension is cut: "menus.txt"
// becomes "menus".
INSTANTIATE_TEST_SUITE_P(Files, ScreenFixtures,
                         ::testing::Values("claude_round.txt", "codex_round.txt", "composers.txt", "shell_round.txt",
                                           "menus.txt", "wrapped_text.txt", "token_screen.txt"),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           return name;
                         });

}  // namespace
}  // namespace kivo::cards
