/*
 * Checks when StartupAgentComposerReady takes an agent's input box as ready for text. Each case
 * gives it a screen, a source and the agent's kind; the source holds a flag, false for text
 * captured from the page, and the cursor's row counted from 0, or -1 for none. A custom agent is
 * ready at once unless a menu shows, while Codex and TRAE CLI need the cursor on the prompt.
 * Claude and Viruz can also be recognised by the box drawn around the prompt, but only when the
 * flag is true. The two builders make such screens with a footer to choose, so that cases can
 * differ in one trait.
 */
#include "screen/composer_ready.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

const std::vector<std::string> kArrowMenu = {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel"};

// The prompt is row 2 of five. The cases move the cursor over this one screen: row 2 is ready, row
// 0 is not, and row 9 lies past the end.
const std::vector<std::string> kCodexComposer = {"• Done, the tests pass.", "", "› ", "", "  gpt-5 high · ~/proj"};

// Row 0 is a bare prompt with the cursor on it, which would count as ready; the menu below has to
// win, as the keys would go to it.
const std::vector<std::string> kCodexWithMenu = {"› ", "Select an option", "❯ Yes", "  No",
                                                 "Enter to confirm · Esc to cancel"};

// The selected option in row 4 begins with the same "›" as the composer's prompt. With the cursor
// there the answer must still be no, or text meant for the agent would answer the question.
const std::vector<std::string> kCodexTrust = {
    "> You are in /home/u/proj",
    "",
    "  Do you trust the contents of this directory? Working with untrusted contents comes with higher risk.",
    "",
    "› 1. Yes, continue",
    "  2. No, quit",
    "",
    "  Press enter to continue",
};

// Claude Code's trust question without its footer, so that neither the menu
// reader nor the trust reader sees it: only the cursor-line rule is left.
const std::vector<std::string> kClaudeTrustOptions = {"Do you trust this folder?", "❯ 1. Yes, I trust this folder",
                                                      "  2. No, exit"};

// Claude Code's composer with a prompt of two rows; the cursor sits on the second.
std::vector<std::string> ClaudeComposer(const std::vector<std::string>& footer) {
  // The rules are rows 2 and 5, the prompt mark is in row 3, and the footer starts at row 6. A
  // cursor in row 4 is inside the box but on a line without a mark, so readiness there has to come
  // from the box and its footer.
  std::vector<std::string> rows = {"✻ Welcome to Claude Code!", "", "────────────────────────────",
                                   "❯ first line of a long prompt", "  second line", "────────────────────────────"};
  rows.insert(rows.end(), footer.begin(), footer.end());
  return rows;
}

std::vector<std::string> ViruzComposer(const std::vector<std::string>& footer, bool modeHint = true) {
  // The mode hint is row 2, the rules are rows 3 and 5, and the prompt is row 4. With `modeHint`
  // false, only row 2 changes and the box stays whole.
  std::vector<std::string> rows = {"Viruz v1.2", "", modeHint ? "agentFull mode (shift + tab to toggle)" : "ready",
                                   "────────────────", "> ", "────────────────"};
  rows.insert(rows.end(), footer.begin(), footer.end());
  return rows;
}

struct ReadyCase {
  const char* name;
  std::vector<std::string> rows;
  ComposerSource source;
  std::string kind;
  bool want;
};

TEST(ComposerReadyTest, Table) {
  const auto claudeBypass = ClaudeComposer({"  ⏵⏵ bypass permissions on (shift+tab to cycle)"});
  const auto claudeAccept = ClaudeComposer({"  ⏵⏵ accept edits on (shift+tab to cycle)"});
  const auto claudePlan = ClaudeComposer({"  ⏸ plan mode on (shift+tab to cycle)"});
  // The first footer line is an accepted one; the second alone makes the answer no.
  const auto claudeTwoLineFooter =
      ClaudeComposer({"  ⏵⏵ accept edits on (shift+tab to cycle)", "  Context left until auto-compact: 9%"});
  const auto claudeShortcuts = ClaudeComposer({"  ? for shortcuts"});
  std::vector<std::string> claudeNoMark = claudeAccept;
  // Row 3 loses its "❯" and keeps its text, while rules and footer stay, so the case shows that
  // the mark itself is required.
  claudeNoMark[3] = "  first line of a long prompt";

  // Several cases turn on a small difference. For Viruz, "press any key" under the box is refused
  // without a cursor line but accepted with the cursor on the prompt in row 4, as that rule
  // doesn't look at the footer. "◯ ide: connected" fails for its lower case. A known footer
  // doesn't help when a prompt or a numbered option follows it. In the last case the closing rule
  // is row 3, and row 1, where the opening rule should be, is blank.
  const std::vector<ReadyCase> cases = {
      {"custom agent at once", {"$ my-agent", "hello"}, {false, -1}, "custom", true},
      {"gemini at once", {"anything"}, {false, -1}, "gemini", true},
      {"custom agent with a menu on screen", kArrowMenu, {false, -1}, "custom", false},

      {"Codex, cursor on the bare prompt mark", kCodexComposer, {true, 2}, "codex", true},
      {"kind trimmed and lower-cased", kCodexComposer, {true, 2}, " CODEX ", true},
      {"Codex, cursor on the prompt of a page capture", kCodexComposer, {false, 2}, "codex", true},
      {"Codex, cursor off the prompt", kCodexComposer, {true, 0}, "codex", false},
      {"Codex, no cursor line", kCodexComposer, {true, -1}, "codex", false},
      {"Codex, cursor past the screen", kCodexComposer, {true, 9}, "codex", false},
      {"Codex with a menu at the screen's tail", kCodexWithMenu, {true, 0}, "codex", false},
      {"Codex asking whether to trust the folder", kCodexTrust, {true, 4}, "codex", false},
      {"TRAE CLI, cursor on the prompt", kCodexComposer, {true, 2}, "traecli", true},
      {"TRAE CLI, no cursor line", kCodexComposer, {true, -1}, "traecli", false},

      {"Claude, cursor on the trusting option", kClaudeTrustOptions, {false, 1}, "claude", false},
      {"Claude, cursor on the exit option", {"Do you trust this folder?", "  1. Yes, I trust this folder", "❯ 2. No, exit"},
       {false, 2}, "claude", false},
      {"Claude, cursor on a prompt line", ClaudeComposer({"  ? for shortcuts"}), {false, 3}, "claude", true},
      {"Claude, composer box with bypass footer", claudeBypass, {true, 4}, "claude", true},
      {"Claude, composer box with accept-edits footer", claudeAccept, {true, 4}, "claude", true},
      {"Claude, composer box with plan-mode footer", claudePlan, {true, 4}, "claude", true},
      {"Claude, composer box read from the page", claudeAccept, {false, 4}, "claude", false},
      {"Claude, footer of two lines", claudeTwoLineFooter, {true, 4}, "claude", false},
      {"Claude, other footer", claudeShortcuts, {true, 4}, "claude", false},
      {"Claude, cursor below the box", claudeAccept, {true, 6}, "claude", false},
      {"Claude, no cursor line", claudeAccept, {true, -1}, "claude", false},
      {"Claude, box without the prompt mark", claudeNoMark, {true, 4}, "claude", false},
      {"Claude, no rule", {"starting", "", "loading", "  ⏵⏵ accept edits on (shift+tab to cycle)"}, {true, 1}, "claude",
       false},

      {"Viruz, box with an IDE footer", ViruzComposer({"◯ IDE: connected"}), {true, -1}, "viruz", true},
      {"Viruz, box with an MCP footer", ViruzComposer({"🔌 MCP 2 servers"}), {true, -1}, "viruz", true},
      {"Viruz, box with a context footer", ViruzComposer({"Recent context usage: 12k/200k"}), {true, -1}, "viruz", true},
      {"Viruz, box at the screen's end", ViruzComposer({}), {true, -1}, "viruz", true},
      {"Viruz, footer compared as written", ViruzComposer({"◯ ide: connected"}), {true, -1}, "viruz", false},
      {"Viruz, footer begins with a numbered option", ViruzComposer({"1. Yes", "2. No"}), {true, -1}, "viruz", false},
      {"Viruz, prompt line below the box", ViruzComposer({"🔌 MCP 2 servers", "› continue?"}), {true, -1}, "viruz",
       false},
      {"Viruz, numbered option below the box", ViruzComposer({"◯ IDE: connected", "  2) No"}), {true, -1}, "viruz",
       false},
      {"Viruz, other footer", ViruzComposer({"press any key"}), {true, -1}, "viruz", false},
      {"Viruz, no mode hint above the box", ViruzComposer({}, false), {true, -1}, "viruz", false},
      {"Viruz, box read from the page", ViruzComposer({"◯ IDE: connected"}), {false, -1}, "viruz", false},
      {"Viruz, cursor on the box's prompt", ViruzComposer({"press any key"}), {false, 4}, "viruz", true},
      {"Viruz, box not closed by a rule two rows up",
       {"agentFull mode (shift + tab to toggle)", "", "> ", "────────────────"}, {true, -1}, "viruz", false},
  };
  for (const auto& c : cases) {
    // An expectation and not an assertion, so one wrong answer doesn't keep the later cases from
    // running.
    EXPECT_EQ(StartupAgentComposerReady(Rows(c.rows), c.source, c.kind), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::screen
