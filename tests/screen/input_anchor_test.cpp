// Finding the round's input on the screen: comparison forms, prompt and echo
// texts, wrapped and cut echoes, the baseline-guided search, reply rows.

#include <gtest/gtest.h>

#include "screen/anchor_text.h"
#include "screen/input_anchor.h"
#include "screen/prompt_marks.h"
#include "screen/screen_lines.h"
#include "screen/screen_text.h"

namespace kivo::screen {
namespace {

using testing::Rows;

// Both sides pass through one comparison form, so decoration the terminal adds or drops does not
// break a match. Full-width letters, invisible characters and colour codes disappear in that form;
// a real extra letter, as in "bugs", still counts.
TEST(AnchorText, FormsSurviveWhatTerminalsDoToText) {
  struct Case {
    const char* name;
    std::string echo;
    bool equal;
  } cases[] = {
      {"as typed", "fix the bug", true},
      {"zero-width space", "fix the\u200b bug", true},
      {"soft hyphen", "fix the b\u00adug", true},
      {"variation selector", "fix the bug\ufe0f", true},
      {"full-width letters", "ｆｉｘ the bug", true},
      {"non-breaking space", "fix\u00a0the bug", true},
      {"colour codes", "\x1b[1mfix\x1b[0m the bug", true},
      {"other words", "fix the bugs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnchorTextsEqual(c.echo, "fix the bug"), c.equal) << c.name;
  // A leading @ may be missing from the echo when a path follows it, but not when a plain word
  // such as "user" does.
  EXPECT_TRUE(AnchorTextsEqual("src/a.go explain", "@src/a.go explain"));
  EXPECT_FALSE(AnchorTextsEqual("user explain", "@user explain"));
  // The canonical form drops white space altogether, along with the zero-width space and the
  // control byte, so wrapping at a space cannot change it.
  EXPECT_EQ(CanonicalAnchorText(" a b\tc\u200b\x01"), "abc");
  EXPECT_TRUE(AnchorTextHasPrefix("fix the bug now", "fix the"));
  // The states record how far the input has been matched and are carried from row to row, which
  // lets a wrapped echo be checked one row at a time.
  auto states = AnchorPrefixStates("fix the bug", "fix th");
  ASSERT_EQ(states.size(), 1u);
  // A blank row neither advances nor breaks the match: after "fix th" the input is still
  // unfinished, and a later "e bug" completes it.
  states = ExtendAnchorPrefixStates(states, "   ");
  EXPECT_FALSE(AnchorPrefixComplete(states));
  EXPECT_TRUE(AnchorPrefixComplete(ExtendAnchorPrefixStates(states, "e bug")));
  // An empty set means the row cannot continue the input, here because "x" does not follow "fix
  // th".
  EXPECT_TRUE(ExtendAnchorPrefixStates(states, "x").empty());
  // Neither argument is valid UTF-8: the first holds bytes that never occur in it, the second a
  // lead byte with nothing after it. What counts is that the comparison does not throw.
  EXPECT_NO_THROW(AnchorTextsEqual("\xff\xfe", "\xc3"));
}

// An empty string and no value mean different things here. A bare "❯" is a prompt with nothing
// typed, so its echo is "", while "plain words" has no prompt at all. An idle shell prompt such as
// "bash-5.2 $" is "" for the shell form but no echo for the general one.
TEST(PromptMarks, EchoTexts) {
  struct Case {
    std::string line;
    std::optional<std::string> echo;
    std::optional<std::string> shell;
  } cases[] = {
      {"›fix", "fix", std::nullopt},
      {">fix", std::nullopt, std::nullopt},
      {"> fix", "fix", std::nullopt},
      {"❯", "", std::nullopt},
      {"⏺ Bash(go test ./...)", "go test ./...", std::nullopt},
      {"⏺ Done", "Done", std::nullopt},
      {"dev@host proj % ls -1", "ls -1", "ls -1"},
      {"$ make", "make", "make"},
      {"bash-5.2 $", std::nullopt, ""},
      {"dev@host proj %", std::nullopt, ""},
      {"plain words", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputEchoText(c.line), c.echo) << c.line;
    EXPECT_EQ(ShellInputEchoText(c.line), c.shell) << c.line;
  }
  // Unwrapping needs both a name and something between the brackets; with either absent the text
  // comes back unchanged.
  EXPECT_EQ(UnwrapAgentActionName("Read()"), "Read()");
  EXPECT_EQ(UnwrapAgentActionName("(x)"), "(x)");
  // The mark must open a row, though not necessarily the first one; a mark at the end of a row
  // does not count.
  EXPECT_TRUE(ContainsSubmittedInputPrompt("a\r\n› b"));
  EXPECT_FALSE(ContainsSubmittedInputPrompt("a\nb >"));
}

TEST(InputAnchor, WrappedAndCutEchoes) {
  const std::string input = "please rename the config loader and update every caller";
  std::vector<std::string> wrapped = {"› please rename the", "", "config loader and upd", "ate every caller", "• ok"};
  // Spans are zero-based and include both ends. The blank row 1 is passed over, and "upd" on row 2
  // joins "ate" on row 3, so the echo runs from row 0 to row 3.
  EXPECT_EQ(NewestSubmittedInputAnchorSpan(wrapped, input), (InputAnchorSpan{0, 3}));
  EXPECT_EQ(WrappedSubmittedInputEndAt(wrapped, 0, input), 3u);
  EXPECT_EQ(InputAnchorEndLine(wrapped, 0, input), 3u);
  // Complete on its first row: no wrapped echo.
  EXPECT_FALSE(WrappedInputEchoEndAt({"› hi", "there"}, 0, "hi").has_value());
  // The screen shows just the start of the input, and the next row cannot continue it. The echo
  // therefore ends on its own row.
  std::vector<std::string> cut = {"› please rename the config loader", "• ok"};
  EXPECT_EQ(NewestSubmittedInputAnchorSpan(cut, input), (InputAnchorSpan{0, 0}));
  EXPECT_EQ(InputAnchorEndLine({"$ please rename the config loader and"}, 0, input), 0u);
  // An empty input would be a prefix of any row, so it gets no anchor.
  EXPECT_FALSE(InputAnchorEndLine({"› please rename"}, 0, "").has_value());
  // Indentation and a leftover carriage return do not hide the echo.
  EXPECT_TRUE(IsStructuredInputAnchorLine("  > fix it\r", "fix it"));
  EXPECT_TRUE(ContainsInputEchoLine("x\r\n› fix it", "fix it"));
  EXPECT_FALSE(ContainsInputEchoLine("› fix it", " "));
}

TEST(InputAnchor, TheBaselineDecidesWhichEchoIsTheRounds) {
  // An echo after a shell mark can also be old output, so the search accepts it here with the
  // policy's permission and checks it against the baseline.
  NotifyTextAnchorPolicy plain;
  plain.allowed = true;
  const std::vector<std::string> twoEchoes = {"$ make", "old", "$ make", "new"};
  // Two echoes now, one on the baseline: the second is this round's.
  EXPECT_EQ(NewestInputAnchorSpanWithPolicy(twoEchoes, {"$ make", "old", "$"}, "make", plain),
            (InputAnchorSpan{2, 2}));
  // One on each: only when nothing but status followed it on the baseline.
  EXPECT_EQ(NewestInputAnchorSpanWithPolicy({"$ make", "done"}, {"$ make", "esc to interrupt"}, "make", plain),
            (InputAnchorSpan{0, 0}));
  // "old reply" already stood below the echo on the baseline, so that echo belongs to an earlier
  // round.
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"$ make", "done"}, {"$ make", "old reply"}, "make", plain));
  // Nothing follows the echo on this baseline, yet a default policy still finds no anchor.
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"$ make", "done"}, {"$ make"}, "make", {}));
  // A composer that shows another text stops the search for plain echoes.
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"$ make", "done", "› other"}, {}, "make", plain));

  // The guard rows tie the two screens together: "x" is row 0 on the baseline and row 1 now, so
  // everything moved down by one. The baseline echo on row 1 is then expected on row 2.
  NotifyTextAnchorPolicy cont = plain;
  cont.identity = true;
  cont.prevGuardLine = 0;
  cont.curGuardLine = 1;
  cont.prevCursorLine = 1;
  const std::vector<std::string> base = {"x", "$ make"};
  EXPECT_EQ(NewestInputAnchorSpanWithPolicy({"y", "x", "$ make", "out"}, base, "make", cont), (InputAnchorSpan{2, 2}));
  // With the guard at row 1, the echo is no longer one row below it as it was on the baseline.
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"x", "$ make", "out"}, base, "make", cont)) << "moved";
  cont.prevCursorLine = 0;
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"y", "x", "$ make", "out"}, base, "make", cont))
      << "the baseline's cursor was not on the echo";

  // Typed before the shell printed its prompts: the echo comes first on its row.
  const std::vector<std::string> early = {"set-up line", "echo hi-$((1+2))# # "};
  // The guard is "set-up line" on row 0 of both screens, and the baseline cursor is on the echo's
  // row 1. The "# # " behind the input consists of prompt marks, so the row still counts as the
  // echo.
  cont.prevCursorLine = 1;
  cont.curGuardLine = 0;
  EXPECT_EQ(NewestInputAnchorSpanWithPolicy({"set-up line", "echo hi-$((1+2))# # ", "hi-3", "# "}, early,
                                            "echo hi-$((1+2))", cont),
            (InputAnchorSpan{1, 1}));
  EXPECT_EQ(VisibleTextFromLastInputWithPolicy(Rows({"set-up line", "echo hi-$((1+2))# # ", "hi-3", "# "}),
                                               Rows(early), "echo hi-$((1+2))", cont),
            Rows({"hi-3", "# "}));
  EXPECT_FALSE(NewestInputAnchorSpanWithPolicy({"echo hi-$((1+2)) and more# ", "x"}, {"echo hi-$((1+2)) and more# "},
                                               "echo hi-$((1+2))", plain))
      << "other text behind the input is no echo of it";
}

TEST(InputAnchor, TextBelowTheEchoAndReplyRows) {
  // An echo behind the composer mark is found even with a default policy, unlike the shell echoes
  // above.
  NotifyTextAnchorPolicy none;
  // The indentation of the first reply row, two columns, is taken off the rows below as well, so "
  // b" keeps two and nesting survives. The next check has no bullet on its first row, and there
  // the indentation stays.
  EXPECT_EQ(VisibleTextFromLastInputWithPolicy(Rows({"  › hi", "  • a", "    b", "", "  c"}), "", "hi", none),
            Rows({"• a", "  b", "", "c"}));
  EXPECT_EQ(VisibleTextFromLastInputWithPolicy(Rows({"  › hi", "  plain", "  more"}), "", "hi", none),
            Rows({"  plain", "  more"}));
  EXPECT_EQ(VisibleTextFromLastInputWithPolicy("› hi", "", "hi", none), "");
  EXPECT_EQ(LeadingHorizontalWhitespace(" \t x"), " \t ");

  // A status row shows work in progress and is no reply, and neither is the model footer tested
  // below.
  EXPECT_FALSE(HasReplyLine(Rows({"› hi", "• Working (1s • esc to interrupt)"}), "hi"));
  EXPECT_TRUE(HasReplyLine(Rows({"› hi", "Hello"}), "hi"));
  // A fresh, empty shell prompt counts as a reply row, so a command that prints nothing can still
  // be seen to have ended.
  EXPECT_TRUE(HasReplyLine(Rows({"dev@host p % make", "dev@host p %"}), "make"));
  EXPECT_FALSE(HasReplyLine(Rows({"› hi", "gpt-5 high ~/p"}), "hi"));
  // With no input to look for, the answer is yes even on an empty screen.
  EXPECT_TRUE(HasReplyLine("", ""));
}

}  // namespace
}  // namespace kivo::screen
