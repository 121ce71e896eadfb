// Reply selection against baselines and window inputs, readiness, the
// regression guard, the pickers that select no body, and invalid UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/notify_settings.h"
#include "cards/reply_selection.h"
#include "cards/screen_card_engine.h"

namespace kivo::cards {
namespace {

// Joins with line breaks between rows and none at the end, so expected texts can be compared
// exactly.
std::string Rows(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

// Tail anchoring has to be allowed explicitly; with a default policy the tail search below finds
// nothing.
screen::NotifyTextAnchorPolicy Allowed() {
  screen::NotifyTextAnchorPolicy p;
  p.allowed = true;
  return p;
}

// Adds the continuity check: the guard lines are row indexes, one on the baseline and one on the
// current screen, against which the anchor's place is compared.
screen::NotifyTextAnchorPolicy Continuity(int prevGuard, int curGuard) {
  screen::NotifyTextAnchorPolicy p = Allowed();
  p.identity = true;
  p.prevGuardLine = prevGuard;
  p.curGuardLine = curGuard;
  return p;
}

// Long and varied enough to be trusted as an anchor, so a case that uses these rows and is refused
// must be refused for another reason.
const std::vector<std::string> kHistory = {
    "Compiling kivo_screen with the new anchors",
    "Linking the service executable kivo now",
};

TEST(BodySelection, WindowTextThenRoundText) {
  const std::string screen = Rows({"› first question", "• first answer", "› second question", "• second answer"});
  RoundScreen both{screen, "", "", "second question", "first question", {}, ""};
  // The window text starts at the first input's echo and runs to the end, so both questions and
  // answers are in it. The "?" keeps a missing body apart from an empty one.
  EXPECT_EQ(SelectNotifyBodyWithWindowAnchorPolicy(both).value_or("?"), screen);
  // A window input not on screen: the round text of the last input.
  RoundScreen gone{screen, "", "", "second question", "long gone", {}, ""};
  // The round text, unlike the window text, leaves the echo out: only the row below "second
  // question" remains.
  EXPECT_EQ(SelectNotifyBodyWithWindowAnchorPolicy(gone).value_or("?"), "• second answer");
  RoundScreen none{screen, "", "", "never typed", "", {}, ""};
  EXPECT_FALSE(SelectNotifyBodyWithWindowAnchorPolicy(none).has_value());
}

TEST(BodySelection, AnAnchorWithNothingBelowEndsTheRoundText) {
  const std::string base = Rows({"$ make", "ok"});
  // Unchanged baseline: the changed-rows step finds its anchor and nothing new.
  EXPECT_EQ(CurrentRoundVisibleText(base, base, "", "x", Allowed()).value_or("?"), "");
  // The round text is present but empty here, and body selection turns that into no body at all.
  RoundScreen round{base, base, "", "x", "", Allowed(), ""};
  EXPECT_FALSE(SelectNotifyBodyWithWindowAnchorPolicy(round).has_value());
  // The window text moves on past a blank step instead.
  EXPECT_FALSE(CurrentWindowVisibleText(base, base, "", "x", Allowed()).has_value());
  // Neither a last row rewritten in place nor a screen that merely lost a row counts as text added
  // since the baseline.
  EXPECT_FALSE(VisibleTextChangedSincePrevious(Rows({"$ make", "changed"}), base).has_value());
  EXPECT_FALSE(VisibleTextChangedSincePrevious("$ make", base).has_value());
}

TEST(TailAnchor, TheBaselinesLastRowsFoundOnceOnBoth) {
  // The baseline's last five anchor rows; its first row has scrolled away since.
  std::vector<std::string> baseRows = {"row that scrolls away", "row one of the tail", "row two of the tail",
                                       "row three of the tail", kHistory[0], kHistory[1]};
  // Leaves out the first baseline row, as if it had scrolled off. The other five are still there
  // in order, so the new row below them can be told apart.
  std::vector<std::string> curRows(baseRows.begin() + 1, baseRows.end());
  curRows.push_back("Build finished in 4.2 seconds");
  const std::string base = Rows(baseRows);
  const std::string cur = Rows(curRows);
  EXPECT_EQ(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", "", 5, Allowed()).value_or("?"),
            "Build finished in 4.2 seconds");
  EXPECT_FALSE(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", "", 5, {}).has_value());
  // With a limit of one row there is no anchor, in line with the trust check below, which refuses
  // a single row however long it is.
  EXPECT_FALSE(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", "", 1, Allowed()).has_value());

  // Each case breaks one condition for an anchor while a new row stands ready below it. The short
  // rows have 7 + 7 = 14 runes, under the 16 needed; the repeated letters come to 4 distinct ones.
  struct Case {
    const char* name;
    std::vector<std::string> base, cur;
  } none[] = {
      {"the run shows twice on the baseline", {kHistory[0], kHistory[1], "x", kHistory[0], kHistory[1]},
       {kHistory[0], kHistory[1], "new"}},
      {"the run shows twice now", {kHistory[0], kHistory[1]}, {kHistory[0], kHistory[1], kHistory[0], kHistory[1], "new"}},
      {"fewer than 8 distinct letters", {"aaaa bbbb cccc", "aaaa bbbb cccc dd"}, {"aaaa bbbb cccc", "aaaa bbbb cccc dd", "new"}},
      {"two rows of fewer than 16 runes", {"abcdefg", "hijklmn"}, {"abcdefg", "hijklmn", "new"}},
  };
  for (const auto& c : none) {
    EXPECT_FALSE(
        VisibleTextAfterPreviousTailAnchorWithPolicy(Rows(c.cur), Rows(c.base), "", "", 5, Allowed()).has_value())
        << c.name;
  }
}

TEST(TailAnchor, ContinuityComparesPlacesAndTheRoundsOutput) {
  const std::string base = Rows({"ok", kHistory[0], kHistory[1]});
  const std::string cur = Rows({"ok", kHistory[0], kHistory[1], "Build finished in 4.2 seconds"});
  // The run starts at row 1 on both screens and the guard is row 0 on both, so the distance is 1
  // each time. With the guard at row 1 now, the distance would be 0 and the anchor is refused.
  EXPECT_TRUE(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", "", 5, Continuity(0, 0)).has_value());
  EXPECT_FALSE(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", "", 5, Continuity(0, 1)).has_value())
      << "the run moved against the guard line";
  // Colour codes and carriage returns surround the rows, so the comparison has to see through
  // terminal output to find the same text.
  const std::string output = "\x1b[32m" + kHistory[0] + "\r\n" + kHistory[1] + "\x1b[0m\r\n";
  EXPECT_FALSE(VisibleTextAfterPreviousTailAnchorWithPolicy(cur, base, "", output, 5, Continuity(0, 0)).has_value())
      << "the round printed the run again";
  EXPECT_TRUE(RoundReplyReemitsTailAnchor(output, kHistory));
  EXPECT_FALSE(RoundReplyReemitsTailAnchor("", kHistory));
}

TEST(TailAnchor, TrustAndBoundaryRows) {
  // Exactly at the limit for two rows: 8 + 8 = 16 runes. The next line drops one rune and is
  // refused.
  EXPECT_TRUE(TailAnchorSequenceTrusted({"abcdefgh", "ijklmnop"}));
  EXPECT_FALSE(TailAnchorSequenceTrusted({"abcdefgh", "ijklmno"}));   // 15 runes
  EXPECT_FALSE(TailAnchorSequenceTrusted({"abcdefg", "abcdefgabc"}));  // 7 distinct
  EXPECT_FALSE(TailAnchorSequenceTrusted({"abcdefgh", "ijklmnop", "q"}));  // 17 of 20
  // Has 26 distinct letters and still fails, because one row alone is no sequence.
  EXPECT_FALSE(TailAnchorSequenceTrusted({"abcdefghijklmnopqrstuvwxyz"}));
  // Boundary rows must be text that marks a place: three letters are too short, and a status hint
  // or a shell prompt can show up anywhere.
  EXPECT_FALSE(IsStrongVisibleBoundaryLine("abc", "abc"));
  EXPECT_FALSE(IsStrongVisibleBoundaryLine("esc to interrupt now", "esc to interrupt now"));
  EXPECT_FALSE(IsStrongVisibleBoundaryLine("user@host proj %", "user@host proj %"));
  EXPECT_TRUE(IsStrongVisibleBoundaryLine("Build finished", "Build finished"));
  // The blank row above the echo is passed over and kept; only the echo goes. Below a row of other
  // text, as in the next check, the same echo is no longer leading and stays.
  EXPECT_EQ(DropLeadingTailInputEcho(Rows({"", "› ls -1", "a", "b"}), "ls -1"), Rows({"", "a", "b"}));
  EXPECT_EQ(DropLeadingTailInputEcho(Rows({"a", "› ls -1"}), "ls -1"), Rows({"a", "› ls -1"}));
}

// The two answers differ in strictness. A reply with a model footer or a composer suggestion below
// it needs no further snapshot but still gets the longer delay; in these cases a need for more
// snapshots comes with the delay too.
TEST(Readiness, MoreSnapshotsAndTheConservativeDelay) {
  struct Case {
    const char* name;
    std::string screen, input, window;
    bool more, conservative;
  } cases[] = {
      {"a reply below the echo", Rows({"› hi", "• Hello."}), "hi", "", false, false},
      {"only a spinner", Rows({"› hi", "• Working (1s • esc to interrupt)"}), "hi", "", true, true},
      {"the model footer is still there", Rows({"› hi", "• Hello.", "gpt-5 high · ~/p"}), "hi", "", false, true},
      {"a suggestion in the composer", Rows({"› hi", "• Hello.", "› Use /skills to list available skills"}), "hi",
       "", false, true},
      {"a window body without the last input's echo", Rows({"› one", "• 1"}), "two", "one", true, true},
      {"a window body with both echoes", Rows({"› one", "• 1", "› two", "• 2"}), "two", "one", false, false},
      {"nothing found", "just text", "hi", "", true, true},
  };
  for (const auto& c : cases) {
    RoundScreen round{c.screen, "", "", c.input, c.window, {}, ""};
    EXPECT_EQ(NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(round), c.more) << c.name;
    EXPECT_EQ(NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(round), c.conservative) << c.name;
  }
}

TEST(RegressionGuard, ShorterVersionsKeepThePreviousText) {
  const std::string previous(1000, 'x');
  // The limit lies between 951 and 950 of 1000 runes: losing 49 passes as an edit, losing 50 keeps
  // the previous text.
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent(previous, previous.substr(0, 951)));
  EXPECT_TRUE(ShouldPreservePreviousNotifyContent(previous, previous.substr(0, 950)));

  std::string p200 = std::string(100, 'a') + std::string(100, 'b');
  // Both candidates have 120 runes, so length is not what separates them. The first shares a start
  // of 100 with the previous text and is taken for a cut version of it; the second shares only 79
  // and counts as new text.
  EXPECT_TRUE(ShouldPreservePreviousNotifyContent(p200, std::string(100, 'a') + std::string(20, 'c')));
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent(p200, std::string(79, 'a') + std::string(41, 'c')));

  // The notice says that work is in progress and asks to wait. It is no reply, so the guard does
  // not act when it stands on either side.
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent("正在执行中，请稍等。", "x"));
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent(previous, "正在执行中，请稍等。"));
  // A bare prompt sign holds no reply, so it may not replace a long previous text.
  EXPECT_TRUE(ShouldPreservePreviousNotifyContent(previous, "›"));
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent("", "x"));
  EXPECT_FALSE(ShouldPreservePreviousNotifyContent("short", "a longer candidate"));
  // Blank rows and runs of spaces shrink to one space, and the status, prompt and model rows
  // disappear, so the guard compares only the words of the reply.
  EXPECT_EQ(NormalizedNotifyContentForRegression("a\n\n  b   c\nesc to interrupt\n$\ngpt-5 ~/x"), "a b c");
}

TEST(Pickers, RawHookFallbackAndStartup) {
  // The setting belongs to no object and outlives this call, so it is set to 100 again before the
  // other pickers run.
  SetLarkNotifyFallbackTailLines(2);
  // The status row is removed before the last two rows are counted; otherwise only "c" would be
  // left of them.
  EXPECT_EQ(PickLarkNotifyFallbackTailContent(Rows({"a", "b", "esc to interrupt", "c"})), "b\nc");
  EXPECT_EQ(PickLarkManualRefreshFallbackTailContent(Rows({"a", "b", "gpt-5 ~/x", "c"})), "b\nc");
  SetLarkNotifyFallbackTailLines(100);
  EXPECT_EQ(PickLarkNotifyHookAssistantContent("  Mail me at a@b.io  "), "Mail me at [email]");
  EXPECT_EQ(PickLarkNotifyHookAssistantContent("   "), "");
  EXPECT_EQ(PickLarkStartupFallbackContent("  \n"), "");

  const std::string screen = Rows({"› /c", "• raw line one", "  ask x@y.org"});
  // Outer blanks and words after the command make no difference: all three inputs take the raw
  // path.
  for (std::string input : {"/c", " /c  all", "/c x"}) {
    RoundScreen raw{screen, "", "", input, "", {}, ""};
    EXPECT_EQ(PickNotifyContentWithWindowAnchorPolicy(raw), PickRawNotifyContentWithWindowAnchorPolicy(raw));
  }
  RoundScreen raw{screen, "", "", "/c", "", {}, ""};
  // Raw content drops the echo but keeps the bullet and the indentation. Mail addresses are masked
  // here as well.
  EXPECT_EQ(PickRawNotifyContentWithWindowAnchorPolicy(raw), "• raw line one\n  ask [email]");
  RoundScreen noEcho{"whole screen\nrows", "", "", "/c", "", {}, ""};
  // Without the echo there is no place to start from, so the whole screen is returned.
  EXPECT_EQ(PickRawNotifyContentWithWindowAnchorPolicy(noEcho), "whole screen\nrows");
  EXPECT_EQ(PickManualRefreshNotifyContentWithWindowAnchorPolicy({Rows({"› hi", "• Hello.", "gpt-5 ~/p"}), "", "",
                                                                   "hi", "", {}, ""}),
            "› hi\n• Hello.");
}

TEST(InvalidUTF8, NeverThrowsAnywhere) {
  // Mixes stray bytes, sequences cut short and an encoded surrogate into prompts, replies and
  // pickers, so that different parsing paths meet them. The third is built with length 9 and so
  // carries the literal's closing NUL too.
  const std::vector<std::string> screens = {
      "\xff\xfe\n› \xc3\n\xe4\xb8", "› hi\n\x80\x80 reply \xed\xa0\x80", std::string("\x1b[31m\xf0\x9f\x98", 9),
      "Select Model\xff\n1. a\xc3\n2. b\npress enter to confirm, esc to cancel",
      " Select \xfe\n \xe2\x9d\xaf Yes\xff\n   No\n Enter to confirm \xc0 Esc",
  };
  ScreenCardEngine engine;
  for (const std::string& s : screens) {
    for (const std::string& input : {std::string("hi"), std::string("\xff\xfe"), std::string("/model"),
                                     std::string(40, '\xe4')}) {
      // The same broken text serves as screen and baseline, and each input also as window input,
      // so matching one against the other runs on invalid bytes on both sides.
      RoundScreen round{s, s, s, input, input, Allowed(), "\xff"};
      // The results are discarded: what is picked from such screens is left open, and only an
      // exception fails the test.
      EXPECT_NO_THROW({
        (void)engine.PickNotifyContent(round);
        (void)engine.PickRawNotifyContent(round);
        (void)engine.NeedsConservativeDelay(round);
        (void)engine.SelectNotifyBody(round);
        (void)engine.PickHookAssistantContent(s);
        (void)engine.CleanNotifyContentForAgent(s, SessionMode::kAgent, "codex");
        (void)NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(round);
        (void)PickLarkStartupFallbackContent(s);
        (void)PickLarkNotifyFallbackTailContent(s);
        (void)ShouldPreservePreviousNotifyContent(s, input);
        (void)VisibleTextAfterPreviousTailAnchorWithPolicy(s, s, input, s, 5, Continuity(0, 0));
      });
    }
  }
}

}  // namespace
}  // namespace kivo::cards
