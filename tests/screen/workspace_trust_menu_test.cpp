/*
 * Checks WorkspaceTrustMenu, which takes a screen's text, its source and the agent kind, and
 * answers with the one key to send next or with nothing. Two builders supply the trust question as
 * Claude Code and Codex draw it, and the tests edit copies of those rows. A wanted Enter means the
 * trusting option is already marked, an arrow means the mark must move first, and nullopt means no
 * key may be sent. Cursor lines and edit positions count rows from 0 at the top.
 */
#include "screen/workspace_trust_menu.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";

// Claude Code's question; the cursor stands on the marked option.
std::vector<std::string> ClaudeTrust(bool trustingMarked) {
  // The header is row 1, the options are rows 7 and 8, and the footer is row 10. The cursor lines
  // and row edits in the tests rest on these places, so a row added here shifts them.
  return {
      "╭───────────────────────────────────────╮",
      " Accessing workspace:",
      "",
      " /home/u/proj",
      "",
      " Quick safety check: Is this a project you created or one you trust?",
      "",
      trustingMarked ? " ❯ 1. Yes, I trust this folder" : "   1. Yes, I trust this folder",
      trustingMarked ? "   2. No, exit" : " ❯ 2. No, exit",
      "",
      " Enter to confirm · Esc to cancel",
  };
}

// Codex marks the chosen option but keeps the cursor elsewhere.
std::vector<std::string> CodexTrust(const std::string& first, const std::string& second) {
  // The options are rows 4 and 5 and the footer is row 7. Callers write the mark into the option
  // rows themselves, which is what makes a screen with two marks possible.
  return {
      "> You are in /home/u/proj",
      "",
      "  Do you trust the contents of this directory? Working with untrusted contents comes with higher risk.",
      "",
      first,
      second,
      "",
      "  Press enter to continue",
  };
}

struct TrustCase {
  const char* name;
  std::vector<std::string> rows;
  // Whether the rows were read from the terminal buffer, then the cursor's row, with -1 for no
  // cursor line.
  ComposerSource source;
  std::string kind;
  std::optional<std::string> want;
};

TEST(WorkspaceTrustMenuTest, Table) {
  const auto claudeOnTrust = ClaudeTrust(true);
  const auto claudeOnExit = ClaudeTrust(false);
  const auto codexOnTrust = CodexTrust("› 1. Yes, continue", "  2. No, quit");
  const auto codexOnQuit = CodexTrust("  1. Yes, continue", "› 2. No, quit");
  const auto codexOnExit = CodexTrust("  1. Yes, continue", "› 2. No, exit");

  std::vector<std::string> farFooter = claudeOnTrust;
  farFooter.insert(farFooter.end() - 1, 17, "");  // footer 26 lines below the header
  // Sixteen blanks move the footer from row 10 to row 26, which is 25 below the header on row 1
  // and still accepted; one blank more gives the refused farFooter.
  std::vector<std::string> footerAt25 = claudeOnTrust;
  footerAt25.insert(footerAt25.end() - 1, 16, "");
  std::vector<std::string> textBelow = claudeOnTrust;
  textBelow.push_back("Some text the agent printed");
  // A blank row and a status line may follow Codex's footer, while the plain line that textBelow
  // puts under Claude's footer makes the answer nullopt.
  std::vector<std::string> statusBelow = codexOnTrust;
  statusBelow.insert(statusBelow.end(), {"", "gpt-5 high · ~/proj"});
  std::vector<std::string> twoTrusting = claudeOnTrust;
  // Position 9 is just after the two options, so a second trusting option joins the list and the
  // choice is no longer unique.
  twoTrusting.insert(twoTrusting.begin() + 9, "   3. Yes, I trust this folder");
  const auto twoMarked = CodexTrust("› 1. Yes, continue", "› 2. No, quit");
  std::vector<std::string> noHeader = claudeOnTrust;
  noHeader[1] = " Workspace:";

  // Claude needs the cursor on the marked row: with row 7 marked, cursor 7 gives Enter but cursor
  // 8 gives nothing. Codex is read by its mark, so -1 will do, yet a known cursor must not stand
  // above the question, as row 0 does.
  const std::vector<TrustCase> cases = {
      {"Claude, trusting option under the cursor", claudeOnTrust, {true, 7}, "claude", "\r"},
      {"Claude, exit under the cursor below the trusting option", claudeOnExit, {true, 8}, "claude", kUp},
      {"kind trimmed and lower-cased", claudeOnTrust, {true, 7}, " Claude ", "\r"},
      {"Claude without a cursor line", claudeOnTrust, {true, -1}, "claude", std::nullopt},
      {"Claude, cursor past the screen", claudeOnTrust, {true, 40}, "claude", std::nullopt},
      {"Claude, cursor on a line without a mark", claudeOnTrust, {true, 8}, "claude", std::nullopt},
      {"not read from the terminal buffer", claudeOnTrust, {false, 7}, "claude", std::nullopt},
      {"Codex, trusting option marked", codexOnTrust, {true, -1}, "codex", "\r"},
      {"Codex, quit marked below the trusting option", codexOnQuit, {true, -1}, "codex", kUp},
      {"Codex, exit marked below the trusting option", codexOnExit, {true, 5}, "codex", kUp},
      {"TRAE CLI reads like Codex", codexOnTrust, {true, -1}, "traecli", "\r"},
      {"Codex, cursor inside the question", codexOnTrust, {true, 7}, "codex", "\r"},
      {"Codex, cursor above the question", codexOnTrust, {true, 0}, "codex", std::nullopt},
      {"Codex, two marked options", twoMarked, {true, -1}, "codex", std::nullopt},
      {"Codex wording asked of Claude", codexOnTrust, {true, 4}, "claude", std::nullopt},
      {"kind without a trust question", claudeOnTrust, {true, 7}, "viruz", std::nullopt},
      {"custom kind", claudeOnTrust, {true, 7}, "custom", std::nullopt},
      {"footer 26 lines below the header", farFooter, {true, 7}, "claude", std::nullopt},
      {"footer 25 lines below the header", footerAt25, {true, 7}, "claude", "\r"},
      {"text below the footer", textBelow, {true, 7}, "claude", std::nullopt},
      {"status line below the footer", statusBelow, {true, -1}, "codex", "\r"},
      {"trusting option twice", twoTrusting, {true, 7}, "claude", std::nullopt},
      {"no header", noHeader, {true, 7}, "claude", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceTrustMenu(Rows(c.rows), c.source, c.kind), c.want) << c.name;
  }
}

TEST(WorkspaceTrustMenuTest, ExitAboveTheTrustingOptionMovesDown) {
  std::vector<std::string> rows = ClaudeTrust(true);
  // With exit marked on row 7 and trust on row 8, the key must follow from where the options
  // stand, not from their numbers. Only the arrow comes back, without an Enter.
  rows[7] = " ❯ 1. No, exit";
  rows[8] = "   2. Yes, I trust this folder";
  EXPECT_EQ(WorkspaceTrustMenu(Rows(rows), {true, 7}, "claude"), kDown);
}

TEST(WorkspaceTrustMenuTest, CarriageReturnLineEndsCountAsRows) {
  std::vector<std::string> rows = ClaudeTrust(true);
  std::string screen;
  for (const auto& row : rows) screen += row + "\r\n";
  EXPECT_EQ(WorkspaceTrustMenu(screen, {true, 7}, "claude"), "\r");
}

}  // namespace
}  // namespace kivo::screen
