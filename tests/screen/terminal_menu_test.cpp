/*
 * Checks that a menu drawn on the screen is turned into a title and a list of choices, each with
 * the keys that select it. A screen is accepted when a title, rows with one cursor and a footer
 * naming the keys fit together and nothing but known status text follows. Key strings are relative
 * to the cursor row, so they hold for the screen they were read from. The later tests cover long
 * lists, which are cut to a window, and the identifiers that tell one menu from another.
 */
#include "screen/terminal_menu.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

// These are the usual terminal sequences for the arrow keys. Each begins with the same byte that
// kEsc sends alone.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kLeft = "\x1b[D";
const std::string kRight = "\x1b[C";
const std::string kEsc = "\x1b";

// Holds the option fields that the tables compare, so an expected option fits on one line.
struct Want {
  std::string id;
  std::string label;
  std::string input;
  bool enter;
};

// Keeps the order of the options, so the comparison also checks that rows come first and
// navigation follows.
std::vector<Want> Options(const TerminalInteraction& menu) {
  std::vector<Want> out;
  for (const auto& o : menu.Options) out.push_back({o.ID, o.Label, o.Input, o.SubmitWithEnter});
  return out;
}

// Sits in the namespace of Want so that the vector comparison inside EXPECT_EQ can find it.
bool operator==(const Want& a, const Want& b) {
  return a.id == b.id && a.label == b.label && a.input == b.input && a.enter == b.enter;
}

// GoogleTest finds this function by its name and argument type. The key string goes through
// PrintToString, which shows escape bytes in readable form instead of sending them to the
// terminal.
void PrintTo(const Want& w, std::ostream* os) {
  *os << "{" << w.id << ", " << w.label << ", " << ::testing::PrintToString(w.input) << ", " << w.enter << "}";
}

// Navigation entries send one key without Enter. Up and down appear in each recognised menu below;
// back and cancel appear when the footer names their keys.
const Want kNavUp{"up", "↑ 向上浏览", kUp, false};
const Want kNavDown{"down", "↓ 向下浏览", kDown, false};
const Want kNavBack{"back", "返回上一级", kLeft, false};
const Want kNavCancel{"cancel", "返回 / 取消", kEsc, false};

struct MenuCase {
  const char* name;
  std::vector<std::string> rows;
  std::string title;
  std::vector<Want> options;
};

// A choice sends the arrows that lead from the cursor to its row, then Enter: with the cursor on
// "c.txt", "a.txt" needs up twice and "d.txt" down once. In a multi-select list a space is added
// and Enter is left out, because Enter belongs to the separate confirm entry. Footers that mention
// effort or a session-only choice add their own entries. Below the footer, server details, usage
// figures and an input box are tolerated.
TEST(TerminalMenuTest, RecognisedMenus) {
  const std::vector<MenuCase> cases = {
      {"single select",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel"},
       "Select an option",
       {{"opt_1", "Yes", "", true}, {"opt_2", "No", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"multi select",
       {"Select an option", "❯ Yes", "  No", "↑↓ move · Space to toggle · ← back · Enter to confirm · Esc to cancel"},
       "Select an option",
       {{"opt_1", "Yes", " ", false},
        {"opt_2", "No", kDown + " ", false},
        {"confirm", "确认选择", "", true},
        kNavUp,
        kNavDown,
        kNavBack,
        kNavCancel}},
      {"numbered rows without indentation",
       {"Choose an action", "❯ 1. Apply", "2. Skip", "Enter to confirm, Esc to cancel"},
       "Choose an action",
       {{"opt_1", "Apply", "", true}, {"opt_2", "Skip", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"cursor below the first row",
       {"Select a file", "  a.txt", "  b.txt", "❯ c.txt", "  d.txt", "Enter to open · Esc to cancel"},
       "Select a file",
       {{"opt_1", "a.txt", kUp + kUp, true},
        {"opt_2", "b.txt", kUp, true},
        {"opt_3", "c.txt", "", true},
        {"opt_4", "d.txt", kDown, true},
        kNavUp,
        kNavDown,
        kNavCancel}},
      {"boxed picker",
       {"╭──────────────────────────╮", "│ Do you want to proceed?  │", "│ ❯ Yes                    │",
        "│   No                     │", "╰──────────────────────────╯", "  Enter to confirm · Esc to cancel"},
       "Do you want to proceed?",
       {{"opt_1", "Yes", "", true}, {"opt_2", "No", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"question line above the nearest text becomes the title",
       {"Select a branch to merge", "", "Branches on origin:", "", "❯ main", "  dev", "↑/↓ to move · Enter to pick"},
       "Select a branch to merge",
       {{"opt_1", "main", "", true}, {"opt_2", "dev", kDown, true}, kNavUp, kNavDown}},
      {"Chinese footer",
       {"请选择模式", "❯ 快速", "  完整", "上下键移动，回车确认"},
       "请选择模式",
       {{"opt_1", "快速", "", true}, {"opt_2", "完整", kDown, true}, kNavUp, kNavDown}},
      {"effort slider",
       {"Select model", "❯ 1. Opus", "  2. Sonnet", "", "● High ←/→ to adjust effort", "",
        "Enter to confirm · Esc to exit"},
       "Select model",
       {{"opt_1", "Opus", "", true},
        {"opt_2", "Sonnet", kDown, true},
        {"effort_left", "← 调整推理强度（当前：High）", kLeft, false},
        {"effort_right", "→ 调整推理强度（当前：High）", kRight, false},
        kNavUp,
        kNavDown,
        kNavCancel}},
      {"session-only choice",
       {"Select model", "❯ 1. Opus", "  2. Sonnet", "Enter to confirm · s to use this session only · Esc to exit"},
       "Select model",
       {{"opt_1", "Opus", "", true},
        {"opt_2", "Sonnet", kDown, true},
        {"use_session", "使用当前选中项（仅本会话）", "s", false},
        kNavUp,
        kNavDown,
        kNavCancel}},
      {"e-mail addresses redacted",
       {"Select account for bob@example.com", "❯ alice@example.com", "  Add another", "Enter to confirm · Esc to cancel"},
       "Select account for [email]",
       {{"opt_1", "[email]", "", true}, {"opt_2", "Add another", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"server list and its detail lines below the footer",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "MCP Servers (2/3 connected)",
        "  alpha ✔", "  beta ✔", "  gamma ✘", "  delta ✔"},
       "Select an option",
       {{"opt_1", "Yes", "", true}, {"opt_2", "No", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"context usage figure below the footer",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "Recent context usage:", "12k/200k"},
       "Select an option",
       {{"opt_1", "Yes", "", true}, {"opt_2", "No", kDown, true}, kNavUp, kNavDown, kNavCancel}},
      {"input box and status below the footer",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "────────", "", "╰─ box end",
        "gpt-5 high · ~/proj"},
       "Select an option",
       {{"opt_1", "Yes", "", true}, {"opt_2", "No", kDown, true}, kNavUp, kNavDown, kNavCancel}},
  };
  for (const auto& c : cases) {
    // The two versions differ, 3 and 9, so exchanging them would show in the checks below.
    std::optional<TerminalInteraction> menu = DetectTerminalMenu(Rows(c.rows), "sess-1", 3, 9);
    // The assertion must stop the test here, because the next lines read through the optional.
    ASSERT_TRUE(menu.has_value()) << c.name;
    EXPECT_EQ(menu->Kind, "terminal_menu") << c.name;
    EXPECT_EQ(menu->Title, c.title) << c.name;
    EXPECT_EQ(Options(*menu), c.options) << c.name;
    EXPECT_EQ(menu->NotifyVersion, 3) << c.name;
    EXPECT_EQ(menu->SnapshotVersion, 9) << c.name;
    // Detection leaves the message link empty.
    EXPECT_TRUE(menu->MessageID.empty()) << c.name;
  }
}

struct NoMenuCase {
  const char* name;
  std::vector<std::string> rows;
};

// The rows look like a menu, but a needed part is absent or something contradicts it. Both ❯ and >
// count as cursors, so two of them leave the selected row unclear. Ordinary text below the footer
// means the menu is no longer the last thing on the screen. The status allowances have limits:
// four detail rows under the server list pass and a fifth does not, and a token figure needs its
// heading.
TEST(TerminalMenuTest, NoMenu) {
  const std::vector<NoMenuCase> cases = {
      {"empty screen", {}},
      {"no footer", {"Select an option", "❯ Yes", "  No"}},
      {"footer without arrow or escape keys", {"Select an option", "❯ Yes", "  No", "Press enter to continue"}},
      {"two cursor rows", {"Select an option", "❯ Yes", "> No", "Enter to confirm · Esc to cancel"}},
      {"ordinary text below the footer",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "Here is what I changed"}},
      {"a fifth detail line under the server list",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "MCP Servers (2/3 connected)",
        "  alpha", "  beta", "  gamma", "  delta", "  epsilon"}},
      {"a prompt line is no detail line of the server list",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "MCP Servers (2/3 connected)",
        "  › run it"}},
      {"token figure without the usage head",
       {"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel", "12k/200k"}},
      {"no title above the rows", {"❯ Yes", "  No", "Enter to confirm · Esc to cancel"}},
      {"only blank lines and rules above the rows", {"", "─────", "❯ Yes", "  No", "Enter to confirm · Esc to cancel"}},
      {"title holding a code fence", {"Run ```ls -la```?", "❯ Yes", "  No", "Enter to confirm · Esc to cancel"}},
      {"no cursor row", {"Select an option", "  Yes", "  No", "Enter to confirm · Esc to cancel"}},
      {"cursor row holding a rule", {"Select an option", "❯ ─────", "Enter to confirm · Esc to cancel"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DetectTerminalMenu(Rows(c.rows), "sess-1", 1, 1).has_value()) << c.name;
  }
}

// Builds a menu of rows + 2 lines, with the title first and the footer last. Rows and cursor count
// from 1, so a cursor outside 1 to rows would give a menu without a cursor.
std::vector<std::string> LongMenu(int rows, int cursor) {
  std::vector<std::string> lines = {"Select an item"};
  for (int i = 1; i <= rows; ++i) {
    std::string label = "item" + std::to_string(i);
    // The two spaces take the place of the mark and its space, so the labels start in the same
    // column.
    lines.push_back((i == cursor ? "❯ " : "  ") + label);
  }
  lines.push_back("Enter to confirm · Esc to cancel");
  return lines;
}

// With the cursor on row 25 of 40, the window starts at 25 - 10 = 15 and ends at 15 + 19 = 34.
// With 30 rows it is cut short at the end and not moved up to fill, which leaves 30 - 15 + 1 = 16
// choices.
TEST(TerminalMenuTest, LongListsShowAWindowOfTwentyRows) {
  struct Case {
    int rows;
    int cursor;
    int firstRow;
    int lastRow;
  };
  const std::vector<Case> cases = {
      {40, 25, 15, 34},  // a window of 20 starting 10 rows above the cursor
      {30, 25, 15, 30},  // the window ends with the block
      {40, 3, 1, 20},    // the window cannot start above the block
      {20, 20, 1, 20},   // 20 rows are shown whole
  };
  for (const auto& c : cases) {
    std::optional<TerminalInteraction> menu = DetectTerminalMenu(Rows(LongMenu(c.rows, c.cursor)), "s", 1, 1);
    ASSERT_TRUE(menu.has_value()) << c.rows << "/" << c.cursor;
    std::vector<TerminalInteractionOption> rows;
    for (const auto& o : menu->Options) {
      // Navigation entries are left out, since the window limits only the menu's own rows.
      if (o.ID.starts_with("opt_")) rows.push_back(o);
    }
    // A wrong count must end the test before front, back and the index below are used.
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.lastRow - c.firstRow + 1)) << c.rows << "/" << c.cursor;
    EXPECT_EQ(rows.front().Label, "item" + std::to_string(c.firstRow));
    EXPECT_EQ(rows.back().Label, "item" + std::to_string(c.lastRow));
    // The offset of the cursor within the window: 25 - 15 = 10 in the first case.
    const auto& onCursor = rows[static_cast<size_t>(c.cursor - c.firstRow)];
    EXPECT_EQ(onCursor.Label, "item" + std::to_string(c.cursor));
    // The cursor is already on this row, so no arrow key is needed.
    EXPECT_EQ(onCursor.Input, "");
    // Identifiers count from the top of the window, not of the whole list: item25 in the 40-row
    // menu is opt_11.
    EXPECT_EQ(onCursor.ID, "opt_" + std::to_string(c.cursor - c.firstRow + 1));
  }
}

// Separates two identifiers. The fingerprint depends on what the menu shows, including where the
// cursor is; the ID also changes with the session and the notify version.
TEST(TerminalMenuTest, IdentityFollowsSessionVersionAndContent) {
  const std::string screen = Rows({"Select an option", "❯ Yes", "  No", "Enter to confirm · Esc to cancel"});
  // The same menu with the cursor one row lower. The keys for both choices differ from those of
  // the first screen, so the two must not pass for the same menu.
  const std::string moved = Rows({"Select an option", "  Yes", "❯ No", "Enter to confirm · Esc to cancel"});
  // Each call below changes one thing against this one: the snapshot version, the notify version,
  // the session or the cursor row.
  auto a = DetectTerminalMenu(screen, "sess-1", 4, 1);
  auto again = DetectTerminalMenu(screen, "sess-1", 4, 2);
  auto nextVersion = DetectTerminalMenu(screen, "sess-1", 5, 1);
  auto otherSession = DetectTerminalMenu(screen, "sess-2", 4, 1);
  auto cursorMoved = DetectTerminalMenu(moved, "sess-1", 4, 1);
  ASSERT_TRUE(a && again && nextVersion && otherSession && cursorMoved);

  const std::string hex = "0123456789abcdef";
  // The length is the prefix "ti_" plus 20 hexadecimal digits; the search below starts at index 3
  // to skip that prefix.
  ASSERT_EQ(a->ID.size(), 23u);
  EXPECT_TRUE(a->ID.starts_with("ti_"));
  EXPECT_EQ(a->ID.find_first_not_of(hex, 3), std::string::npos) << a->ID;
  ASSERT_EQ(a->Fingerprint.size(), 32u);
  EXPECT_EQ(a->Fingerprint.find_first_not_of(hex), std::string::npos) << a->Fingerprint;

  // The snapshot version plays no part in the identity.
  EXPECT_EQ(again->ID, a->ID);
  // A new notify version gives the same content a new ID, while the fingerprint still shows that
  // the menu is unchanged.
  EXPECT_NE(nextVersion->ID, a->ID);
  EXPECT_EQ(nextVersion->Fingerprint, a->Fingerprint);
  EXPECT_NE(otherSession->ID, a->ID);
  EXPECT_EQ(otherSession->Fingerprint, a->Fingerprint);
  EXPECT_NE(cursorMoved->Fingerprint, a->Fingerprint);
}

}  // namespace
}  // namespace kivo::screen
