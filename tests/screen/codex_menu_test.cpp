/*
 * Checks which terminal screens are taken for a Codex model, reasoning or resume picker, and what
 * is read from them. Rows turns a list of rows into a screen, and DetectCodexTerminalInteraction
 * gets it together with the input typed before; a picker is found only when screen and input fit
 * each other. For accepted screens, Options flattens the result into Want values, so that whole
 * option lists are compared at once. The rest covers refused screens, the checks on the input
 * alone, and what the ID and the fingerprint depend on. Accepted and refused cases share the menus
 * below, so a change to one of those reaches both.
 */
#include "screen/codex_menu.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

// The sequences terminals send for the up and down arrows. Resume rows have no numbers, so an
// option is reached from the row the cursor is on: kUp for the row above, nothing for the row
// itself, kDown for the row below.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";

// An option as a test expects it. `input` is what to type to reach it and `enter` whether Enter
// must follow: a numbered row is chosen by its digit alone, "2" with enter false, while a resume
// row needs Enter even when its input is empty.
struct Want {
  std::string id;
  std::string label;
  std::string description;
  std::string input;
  bool enter;
  bool current;
  bool isDefault;
};

// Lets EXPECT_EQ compare vectors of Want. A new member has to be added here, in PrintTo and in
// Options, or it goes unchecked.
bool operator==(const Want& a, const Want& b) {
  return a.id == b.id && a.label == b.label && a.description == b.description && a.input == b.input &&
         a.enter == b.enter && a.current == b.current && a.isDefault == b.isDefault;
}

// GoogleTest finds this by its name in the namespace of Want. The input goes through
// PrintToString, which escapes the ESC byte of an arrow key, so that a failure message doesn't
// move the cursor of the terminal it is shown in.
void PrintTo(const Want& w, std::ostream* os) {
  *os << "{" << w.id << ", " << w.label << ", " << w.description << ", " << ::testing::PrintToString(w.input)
      << ", enter=" << w.enter << ", current=" << w.current << ", default=" << w.isDefault << "}";
}

std::vector<Want> Options(const TerminalInteraction& menu) {
  std::vector<Want> out;
  for (const auto& o : menu.Options) {
    out.push_back({o.ID, o.Label, o.Description, o.Input, o.SubmitWithEnter, o.Current, o.Default});
  }
  return out;
}

// Two spaces part a label from its description: "2. o3  fast reasoning" gives "o3" and "fast
// reasoning". The "(current)" mark is taken off the label and becomes the `current` flag.
const std::vector<std::string> kModelMenu = {"Select Model and Effort", "1. gpt-5 (current)", "2. o3  fast reasoning",
                                             "press enter to confirm, esc to cancel"};
// Ends at its last option, without a footer. That is enough for this picker, while NoPicker shows
// that a model picker without one is refused.
const std::vector<std::string> kReasoningMenu = {"Select Reasoning Level", "1. Low", "2. Medium", "3. High"};
// Here the age comes first and the title second, the other way round from the options: "now  fix
// tests" becomes the label "fix tests" with the description "now". The "›" makes the second row
// current.
const std::vector<std::string> kResumeMenu = {"Resume a previous session", "now  fix tests", "› 3m ago  add docs",
                                              "2h ago  refactor", "enter to resume, esc to start new"};

// `input` is what was typed before the screen showed; the other members after `rows` are what
// should be read from it, the title without its indentation.
struct MenuCase {
  const char* name;
  std::vector<std::string> rows;
  std::string input;
  std::string kind;
  std::string title;
  std::vector<Want> options;
};

TEST(CodexMenuTest, RecognisedPickers) {
  // In the case with a continuation line, "for most tasks" is joined to "balanced" with one space,
  // and "(Default)" sets the default flag. Its "›" does not make the row current: on numbered rows
  // only "(current)" does, unlike in the resume picker. A reasoning picker may have a status line
  // such as "gpt-5 high · ~/proj" below it. Where two pickers are on the screen, the lower one
  // wins.
  const std::vector<MenuCase> cases = {
      {"model picker",
       kModelMenu,
       "/model",
       "codex_model",
       "Select Model and Effort",
       {{"opt_1", "gpt-5", "", "1", false, true, false}, {"opt_2", "o3", "fast reasoning", "2", false, false, false}}},
      {"model picker opened with a full-width solidus",
       kModelMenu,
       "／model",
       "codex_model",
       "Select Model and Effort",
       {{"opt_1", "gpt-5", "", "1", false, true, false}, {"opt_2", "o3", "fast reasoning", "2", false, false, false}}},
      {"plain select model title, default marker and a continuation line",
       {"  Select model", "  › 1. gpt-5 (Default)   balanced", "       for most tasks", "    2. gpt-5-mini",
        "  Press enter to confirm or esc to go back", "  gpt-5 medium · ~/proj"},
       "/model gpt-5",
       "codex_model",
       "Select model",
       {{"opt_1", "gpt-5", "balanced for most tasks", "1", false, false, true},
        {"opt_2", "gpt-5-mini", "", "2", false, false, false}}},
      {"reasoning picker without a footer",
       kReasoningMenu,
       "2",
       "codex_reasoning",
       "Select Reasoning Level",
       {{"opt_1", "Low", "", "1", false, false, false},
        {"opt_2", "Medium", "", "2", false, false, false},
        {"opt_3", "High", "", "3", false, false, false}}},
      {"reasoning picker cut off with status lines under it",
       {"Select reasoning effort", "1. Low", "2. High", "", "gpt-5 high · ~/proj"},
       "/model",
       "codex_reasoning",
       "Select reasoning effort",
       {{"opt_1", "Low", "", "1", false, false, false}, {"opt_2", "High", "", "2", false, false, false}}},
      {"resume picker",
       kResumeMenu,
       "/resume",
       "codex_resume",
       "Resume a previous session",
       {{"opt_1", "fix tests", "now", kUp, true, false, false},
        {"opt_2", "add docs", "3m ago", "", true, true, false},
        {"opt_3", "refactor", "2h ago", kDown, true, false, false}}},
      {"resume picker without a cursor mark starts at the first row",
       {"Resume a previous session", "5d  old work", "1mo ago  older work", "enter to resume, esc to start new"},
       "/RESUME",
       "codex_resume",
       "Resume a previous session",
       {{"opt_1", "old work", "5d", "", true, false, false},
        {"opt_2", "older work", "1mo ago", kDown, true, false, false}}},
      {"e-mail addresses redacted",
       {"Select model", "1. mine  owner alice@example.com", "2. theirs", "press enter to confirm, esc to cancel"},
       "/model",
       "codex_model",
       "Select model",
       {{"opt_1", "mine", "owner [email]", "1", false, false, false},
        {"opt_2", "theirs", "", "2", false, false, false}}},
      {"the lowest title is the picker shown now",
       {"Resume a previous session", "now  a", "enter to resume, esc to start new", "", "Select model", "1. gpt-5",
        "2. o3", "press enter to confirm, esc to cancel"},
       "/model",
       "codex_model",
       "Select model",
       {{"opt_1", "gpt-5", "", "1", false, false, false}, {"opt_2", "o3", "", "2", false, false, false}}},
  };
  for (const auto& c : cases) {
    // The two versions differ, 2 and 7, so that swapping them on the way would show.
    auto menu = DetectCodexTerminalInteraction(Rows(c.rows), "sess-1", c.input, 2, 7);
    // An assertion and not an expectation, because the lines below read through `menu`; the first
    // screen not recognised therefore ends the whole table.
    ASSERT_TRUE(menu.has_value()) << c.name;
    EXPECT_EQ(menu->Kind, c.kind) << c.name;
    EXPECT_EQ(menu->Title, c.title) << c.name;
    EXPECT_EQ(Options(*menu), c.options) << c.name;
    EXPECT_EQ(menu->NotifyVersion, 2) << c.name;
    EXPECT_EQ(menu->SnapshotVersion, 7) << c.name;
  }
}

// The title and the footer are always there, so the numbers alone decide whether the menu is
// accepted: {1, 2, 4} gives rows for model-1, model-2 and model-4, with a gap that has to be
// noticed.
std::vector<std::string> NumberedModelMenu(const std::vector<int>& numbers) {
  std::vector<std::string> rows = {"Select model"};
  for (int n : numbers) rows.push_back(std::to_string(n) + ". model-" + std::to_string(n));
  rows.push_back("press enter to confirm, esc to cancel");
  return rows;
}

// Counts from 1 up to and including n, so OneTo(20) is the longest list accepted and OneTo(21) the
// first one too long.
std::vector<int> OneTo(int n) {
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

struct NoMenuCase {
  const char* name;
  std::vector<std::string> rows;
  std::string input;
};

TEST(CodexMenuTest, NoPicker) {
  // Most rows are an accepted screen with one thing changed. kModelMenu is found with "/model", so
  // "hello" and "/Model" show that the input alone can refuse it. A numbered menu needs between 2
  // and 20 options in unbroken order. Text under the options or the footer refuses the picker
  // unless it reads as a status line.
  const std::vector<NoMenuCase> cases = {
      {"model picker the input did not open", kModelMenu, "hello"},
      {"model input is case-sensitive", kModelMenu, "/Model"},
      {"numbers not consecutive", NumberedModelMenu({1, 2, 4}), "/model"},
      {"one option", NumberedModelMenu({1}), "/model"},
      {"21 options", NumberedModelMenu(OneTo(21)), "/model"},
      {"reasoning picker followed by plain text", {"Select Reasoning Level", "1. Low", "2. Medium", "3. High", "plain text"}, "2"},
      {"reasoning picker opened by a row number above 20", kReasoningMenu, "21"},
      {"reasoning picker opened by zero", kReasoningMenu, "0"},
      {"model picker without a footer", {"Select model", "1. gpt-5", "2. o3"}, "/model"},
      {"a line below the footer that is no status line",
       {"Select model", "1. gpt-5", "2. o3", "press enter to confirm, esc to cancel", "I picked o3 for you"},
       "/model"},
      {"resume picker the input did not open", kResumeMenu, "/model"},
      {"resume picker without rows", {"Resume a previous session", "nothing here", "enter to resume, esc to start new"},
       "/resume"},
      {"blank screen", {"", "  "}, "/model"},
      {"no title", {"1. gpt-5", "2. o3", "press enter to confirm, esc to cancel"}, "/model"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DetectCodexTerminalInteraction(Rows(c.rows), "sess-1", c.input, 1, 1).has_value()) << c.name;
  }
}

TEST(CodexMenuTest, TwentyOptionsAreAccepted) {
  // The empty session key and the zero versions don't stand in the way of finding the menu either.
  auto menu = DetectCodexTerminalInteraction(Rows(NumberedModelMenu(OneTo(20))), "", "/model", 0, 0);
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(menu->Options.size(), 20u);
}

TEST(CodexMenuTest, OpeningInputs) {
  // The three answers are independent: "/model" may open the model picker as well as the reasoning
  // picker that can come up after it, so both are true.
  struct Case {
    std::string input;
    bool model;
    bool resume;
    bool reasoning;
  };
  // Spaces around the input are ignored, as in " 7 ". Only the resume command ignores case:
  // "/Resume abc" counts, "/Model" doesn't. A command has to end where the word ends, so "/models"
  // and "/resumes" fail, and a row number is a whole number from 1 to 20.
  const std::vector<Case> cases = {
      {"/model", true, false, true},     {" /model ", true, false, true}, {"／model", true, false, true},
      {"/model gpt-5", true, false, true}, {"/models", false, false, false}, {"/Model", false, false, false},
      {"/resume", false, true, false},   {"/Resume abc", false, true, false}, {"/resumes", false, false, false},
      {"1", false, false, true},         {"20", false, false, true},      {" 7 ", false, false, true},
      {"21", false, false, false},       {"0", false, false, false},      {"1.5", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCodexModelInteractionInput(c.input), c.model) << c.input;
    EXPECT_EQ(IsCodexResumeInteractionInput(c.input), c.resume) << c.input;
    EXPECT_EQ(IsCodexReasoningInteractionInput(c.input), c.reasoning) << c.input;
  }
}

TEST(CodexMenuTest, IdentityFollowsKeyVersionAndContent) {
  const std::string screen = Rows(kModelMenu);
  // The reference. Each of the next calls changes one thing: the snapshot version from 1 to 9, the
  // notify version from 4 to 5, the session key to empty, and last the screen.
  auto a = DetectCodexTerminalInteraction(screen, "sess-1", "/model", 4, 1);
  auto laterSnapshot = DetectCodexTerminalInteraction(screen, "sess-1", "/model", 4, 9);
  auto nextVersion = DetectCodexTerminalInteraction(screen, "sess-1", "/model", 5, 1);
  auto noKey = DetectCodexTerminalInteraction(screen, "", "/model", 4, 1);
  std::vector<std::string> otherRows = kModelMenu;
  otherRows[1] = "1. gpt-5";
  auto otherContent = DetectCodexTerminalInteraction(Rows(otherRows), "sess-1", "/model", 4, 1);
  ASSERT_TRUE(a && laterSnapshot && nextVersion && noKey && otherContent);

  const std::string hex = "0123456789abcdef";
  // 3 characters for "ti_" and 20 hexadecimal digits make 23.
  ASSERT_EQ(a->ID.size(), 23u);
  EXPECT_TRUE(a->ID.starts_with("ti_"));
  // The search starts at 3 to pass over the prefix, whose letters are no hexadecimal digits.
  EXPECT_EQ(a->ID.find_first_not_of(hex, 3), std::string::npos) << a->ID;
  ASSERT_EQ(a->Fingerprint.size(), 32u);
  EXPECT_EQ(a->Fingerprint.find_first_not_of(hex), std::string::npos) << a->Fingerprint;

  // The snapshot version takes no part in the ID, so the same menu read again from a later
  // snapshot keeps it.
  EXPECT_EQ(laterSnapshot->ID, a->ID);
  EXPECT_NE(nextVersion->ID, a->ID);
  EXPECT_NE(noKey->ID, a->ID);
  // The session key goes into the ID but not into the fingerprint, which stays the same for the
  // same menu under another key.
  EXPECT_EQ(noKey->Fingerprint, a->Fingerprint);
  // Losing the "(current)" mark is another menu state.
  EXPECT_NE(otherContent->Fingerprint, a->Fingerprint);
}

}  // namespace
}  // namespace kivo::screen
