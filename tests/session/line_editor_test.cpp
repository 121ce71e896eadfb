/*
 * Feeds keystrokes to InputLineEditor as raw terminal writes and checks the line, cursor and last
 * input it works out from them. The table tests give each row a new editor and compare its state
 * after the last write, since paste mode, the unreliable mark and the unfinished line carry over
 * from one write to the next. Two further tables cover the helpers that strip escape sequences and
 * decide whether input matters to a session. The last test plays random keys into the editor and
 * into a simple model, and requires both to agree after each write.
 */
#include "session/line_editor.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "common/utf8.h"
#include "session/input_escape.h"

namespace kivo::session {
namespace {

// Keys as a terminal sends them. Kept apart so that a following letter is
// never read as part of a hexadecimal escape.
const std::string ESC = "\x1b";
const std::string kUp = ESC + "[A";
const std::string kDown = ESC + "[B";
const std::string kRight = ESC + "[C";
const std::string kLeft = ESC + "[D";
const std::string kHome = ESC + "[H";
const std::string kEnd = ESC + "[F";
const std::string kDelete = ESC + "[3~";
const std::string kPasteStart = ESC + "[200~";
const std::string kPasteEnd = ESC + "[201~";
// Both this byte and kDel erase the character before the cursor, because terminals differ in which
// of the two their Backspace key sends.
const std::string kBackspace = "\x08";
const std::string kDel = "\x7f";
// Tab, like Ctrl-R and the up and down arrows, lets the shell rewrite its line in ways the typed
// bytes do not show. The editor then marks its copy unreliable instead of guessing.
const std::string kTab = "\t";
const std::string kCtrlA = "\x01";
const std::string kCtrlC = "\x03";
const std::string kCtrlD = "\x04";
const std::string kCtrlE = "\x05";
const std::string kCtrlK = "\x0b";
const std::string kCtrlR = "\x12";
const std::string kCtrlU = "\x15";
const std::string kCtrlW = "\x17";
const std::string kCR = "\r";
const std::string kLF = "\n";

std::string Times(const std::string& key, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += key;
  return out;
}

// The three flags come last and default to false, so a row names them only when one is true. They
// are positional: a row that expects a submission must spell out unreliable and paste first.
struct EditCase {
  const char* name;
  std::vector<std::string> writes;  // one RecordInput call each
  std::string line;
  // Counted in code points, not bytes: "héllo" with four left arrows and an X ends at 2, although
  // é takes two bytes.
  size_t cursor;
  // Trimmed text of the last line that was reliable and not blank at the end of a write or at
  // Enter. A line still being typed therefore counts, as in "h", "e", "l", which gives "hel".
  std::string lastInput;
  bool unreliable = false;
  bool paste = false;
  bool submitted = false;  // result of the last write
};

// Built on the first call, which happens inside a test, so the key constants above are already
// initialised. A write that submits does not record what follows its Enter: "ls", Enter, "pw" in
// one write leaves "ls" as last input, and only the next write, "d", records "pwd".
const std::vector<EditCase>& EditCases() {
  static const std::vector<EditCase> cases = {
      // The examples every shell user knows.
      {"command and Enter in one write", {"ls -la" + kCR}, "", 0, "ls -la", false, false, true},
      {"line feed submits too", {"pwd" + kLF}, "", 0, "pwd", false, false, true},
      {"insert after moving left", {"abc" + kLeft + kLeft + "X" + kCR}, "", 0, "aXbc", false, false, true},
      {"application cursor keys", {"abc" + ESC + "OD" + ESC + "OD" + "X" + ESC + "OC" + "Y"},
       "aXbYc", 4, "aXbYc"},
      {"Ctrl-W after two spaces", {"foo bar  " + kCtrlW}, "foo ", 4, "foo"},
      {"up arrow then Enter empties the last input", {"ls" + kCR, kUp, kCR}, "", 0, "", false, false, true},
      {"line after history is reliable again", {kUp + kCR, "pwd"}, "pwd", 3, "pwd"},
      {"Tab makes the line unreliable", {"gi" + kTab + "t status" + kCR}, "", 0, "", false, false, true},
      {"Ctrl-C empties line and last input", {"ls" + kCR, "echo" + kCtrlC}, "", 0, ""},
      {"Ctrl-C clears unreliable", {"ab" + kTab + kCtrlC}, "", 0, ""},
      {"paste keeps carriage return as text", {kPasteStart + "a" + kCR + "b" + kPasteEnd}, "a\rb", 3, "a\rb"},
      {"Enter after paste submits it trimmed at its ends", {kPasteStart + " a" + kCR + "b " + kPasteEnd, kCR},
       "", 0, "a\rb", false, false, true},
      {"typed without Enter", {"h", "e", "l"}, "hel", 3, "hel"},
      {"Enter on the typed line", {"h", "e", "l", kCR}, "", 0, "hel", false, false, true},
      {"Enter on an empty line keeps the last input", {"h", "e", "l", kCR, kCR}, "", 0, "hel", false, false,
       true},
      {"blank line keeps the last input", {"ls" + kCR, "   " + kCR}, "", 0, "ls", false, false, true},
      {"two lines in one write", {"ls" + kCR + "pwd" + kCR}, "", 0, "pwd", false, false, true},
      {"typing after Enter in the same write", {"ls" + kCR + "pw"}, "pw", 2, "ls", false, false, true},
      {"the next write records the new line", {"ls" + kCR + "pw", "d"}, "pwd", 3, "pwd"},

      // Deletion keys at the edges change nothing.
      {"Backspace at the start", {"ab" + kHome + kBackspace}, "ab", 0, "ab"},
      {"DEL on an empty line", {kDel}, "", 0, ""},
      {"Ctrl-D at the end", {"ab" + kCtrlD}, "ab", 2, "ab"},
      {"Delete at the end", {"ab" + kDelete}, "ab", 2, "ab"},
      {"Backspace deletes before the cursor", {"abc" + kLeft + kBackspace}, "ac", 1, "ac"},
      {"DEL at the end", {"abc" + kDel}, "ab", 2, "ab"},
      {"Ctrl-D deletes under the cursor", {"abc" + kCtrlA + kCtrlD}, "bc", 0, "bc"},
      {"Delete deletes under the cursor", {"abc" + kLeft + kLeft + kDelete}, "ac", 1, "ac"},
      {"Ctrl-K deletes to the end", {"abcd" + kLeft + kLeft + kCtrlK}, "ab", 2, "ab"},
      {"Ctrl-U deletes to the start", {"abcd" + kLeft + kLeft + kCtrlU}, "cd", 0, "cd"},
      {"Ctrl-U of everything keeps the last input", {"abc", kCtrlU}, "", 0, "abc"},
      {"Ctrl-U and Enter submit nothing new", {"abc", kCtrlU + kCR}, "", 0, "abc", false, false, true},

      // Cursor movement.
      {"right arrow stops at the end", {"ab" + kRight + kRight + "c"}, "abc", 3, "abc"},
      {"left arrow stops at the start", {"ab" + Times(kLeft, 5) + "c"}, "cab", 1, "cab"},
      {"Ctrl-A and Ctrl-E", {"bc" + kCtrlA + "a" + kCtrlE + "d"}, "abcd", 4, "abcd"},
      {"Home and End", {"bc" + kHome + "a" + kEnd + "d"}, "abcd", 4, "abcd"},
      {"Home as ESC O H, End as ESC O F", {"bc" + ESC + "OH" + "a" + ESC + "OF" + "d"}, "abcd", 4, "abcd"},
      {"Home as ESC [ 1 ~, End as ESC [ 4 ~", {"bc" + ESC + "[1~" + "a" + ESC + "[4~" + "d"}, "abcd", 4,
       "abcd"},
      {"Home as ESC [ 7 ~, End as ESC [ 8 ~", {"bc" + ESC + "[7~" + "a" + ESC + "[8~" + "d"}, "abcd", 4,
       "abcd"},

      // Word deletion.
      {"Ctrl-W inside a word", {"foo bar" + kLeft + kLeft + kCtrlW}, "foo ar", 4, "foo ar"},
      {"Ctrl-W over white space alone", {"   " + kCtrlW}, "", 0, ""},
      {"Ctrl-W at the start", {"ab" + kHome + kCtrlW}, "ab", 0, "ab"},
      {"Ctrl-W stops at an ideographic space", {"foo\u3000bar" + kCtrlW}, "foo\u3000", 4, "foo"},
      {"Ctrl-W over a no-break space", {"foo bar\u00a0" + kCtrlW}, "foo ", 4, "foo"},

      // Characters, not bytes.
      {"cursor counts code points", {"héllo" + Times(kLeft, 4) + "X"}, "hXéllo", 2, "hXéllo"},
      {"Backspace deletes a whole character", {"日本" + kDel}, "日", 1, "日"},
      {"invalid byte becomes U+FFFD", {"a\xff" "b"}, "a\uFFFD" "b", 3, "a\uFFFD" "b"},
      {"truncated sequence is one U+FFFD per byte", {"\xe2\x82"}, "\uFFFD\uFFFD", 2, "\uFFFD\uFFFD"},
      {"surrogate bytes are invalid", {"\xed\xa0\x80"}, "\uFFFD\uFFFD\uFFFD", 3, "\uFFFD\uFFFD\uFFFD"},
      {"trimmed by Unicode white space", {"\u00a0 ls \u3000" + kCR}, "", 0, "ls", false, false, true},

      // Keys that are not modelled.
      {"other control keys are ignored", {std::string("a\x00\x02\x07\x1a", 5) + "b"}, "ab", 2, "ab"},
      {"Ctrl-R is unreliable", {"ls" + kCR, "ab" + kCtrlR}, "ab", 2, "ls", true},
      {"down arrow is unreliable", {"ab" + kDown}, "ab", 2, "", true},
      {"ESC O A is unreliable", {"ab" + ESC + "OA"}, "ab", 2, "", true},
      {"ESC O B is unreliable", {"ab" + ESC + "OB"}, "ab", 2, "", true},
      {"lone ESC at the end", {"ab" + ESC}, "ab", 2, "", true},
      {"ESC O at the end", {"ab" + ESC + "O"}, "ab", 2, "", true},
      {"Alt-b takes the letter with it", {"a" + ESC + "b"}, "a", 1, "", true},
      {"Ctrl-left arrow", {"ab" + ESC + "[1;5D"}, "ab", 2, "", true},
      {"sequence without final runs to the end", {"a" + ESC + "[12"}, "a", 1, "", true},
      {"ESC O takes a whole character", {"a" + ESC + "O日b"}, "ab", 2, "", true},
      {"unreliable line keeps a typed last input", {"ab", "c" + kTab}, "abc", 3, "ab", true},
      {"unreliable line keeps a last input it changed", {"abc", kDel + kDel + kTab}, "a", 1, "abc", true},
      {"changes at several places before Tab", {"abcd", kLeft + kDel + kHome + kCtrlD + kTab}, "bd", 0, "abcd",
       true},
      {"inserts inside the line before Tab", {"abc", kLeft + "X" + kLeft + "Y" + kTab}, "abYXc", 3, "abc", true},
      {"unreliable Enter after changes", {"abc", kDel + kUp + kCR}, "", 0, "", false, false, true},

      // Bracketed paste.
      {"paste mode lasts across writes", {kPasteStart + "ab", kCR, "c" + kPasteEnd}, "ab\rc", 4, "ab\rc"},
      {"paste mode stays on without its end", {kPasteStart + "ab", kCR}, "ab\r", 3, "ab", false, true},
      {"Ctrl-C inside a paste is text", {kPasteStart + "a" + kCtrlC + kPasteEnd}, "a\x03", 2, "a\x03"},
      {"DEL inside a paste is text", {kPasteStart + "a" + kDel + kPasteEnd}, "a\x7f", 2, "a\x7f"},
      {"cursor keys work inside a paste", {kPasteStart + "ab" + kLeft + "c" + kPasteEnd}, "acb", 2, "acb"},
      {"up arrow inside a paste is unreliable", {kPasteStart + "a" + kUp + kPasteEnd}, "a", 1, "", true},
      {"paste into the middle of the line", {"ad" + kLeft + kPasteStart + "bc" + kPasteEnd}, "abcd", 3, "abcd"},
  };
  return cases;
}

TEST(InputLineEditorTest, KeystrokeTable) {
  for (const EditCase& c : EditCases()) {
    SCOPED_TRACE(c.name);
    InputLineEditor editor;
    bool submitted = false;
    // Overwritten by each write, so an Enter in an earlier write does not count towards the row's
    // expected result.
    for (const std::string& w : c.writes) submitted = editor.RecordInput(w);
    EXPECT_EQ(editor.InputLineBuffer(), c.line);
    EXPECT_EQ(editor.InputCursor(), c.cursor);
    EXPECT_EQ(editor.LastInputText(), c.lastInput);
    // Recorded text is already trimmed, so blank and empty mean the same here.
    EXPECT_EQ(editor.LastInputTextBlank(), c.lastInput.empty());
    EXPECT_EQ(editor.InputRecordUnreliable(), c.unreliable);
    EXPECT_EQ(editor.InputBracketedPaste(), c.paste);
    EXPECT_EQ(submitted, c.submitted);
  }
}

// Only escape sequences are removed; control bytes such as Ctrl-C and DEL stay, and an invalid
// byte turns into U+FFFD. A sequence with no final character swallows the rest: "a", ESC, "[12;3"
// leaves "a". ESC O takes one whole character after it, so ESC, "O日x" leaves "x".
TEST(InputEscapeTest, CleanInputForRecordTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ESC + "[31m" + "red" + ESC + "[0m", "red"},
      {"a" + kTab + "b", "a\tb"},
      {"a" + kCR + kCtrlC + kDel, "a\r\x03\x7f"},
      {kUp + "x" + ESC + "OA" + "y", "xy"},
      {"a" + ESC, "a"},
      {"a" + ESC + "O", "a"},
      {"a" + ESC + "bc", "ac"},
      {"a" + ESC + "[12;3", "a"},
      {"a" + ESC + "[?25h" + "b", "ab"},
      // The final characters run from the at sign to the tilde.
      {"a" + ESC + "[2@" + "b", "ab"},
      {"a" + ESC + "[5~" + "b", "ab"},
      // ESC ESC is one sequence; the bracket after it is text.
      {ESC + ESC + "[A", "[A"},
      {ESC + "O日x", "x"},
      {ESC + "日x", "x"},
      {"x\xff" "y", "x\uFFFD" "y"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) {
    // PrintToString shows control bytes as escapes; printed raw, they would act on the terminal
    // that displays the failure.
    SCOPED_TRACE(testing::PrintToString(raw));
    EXPECT_EQ(CleanInputForRecord(raw), want);
  }
}

// Enter counts, and so does any character that is not white space once sequences and control keys
// are set aside. ESC b is false because the letter belongs to the sequence, while an up arrow
// followed by "a" is true. White space includes U+00A0 and U+3000.
TEST(InputEscapeTest, InputChangesSessionStateTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kUp, false},
      {kBackspace, false},
      {kDel, false},
      {" ", false},
      {kCtrlC, false},
      {kTab, false},
      {kLeft + kRight + kHome, false},
      {"\u00a0\u3000", false},
      {ESC + "b", false},
      {"", false},
      {"a", true},
      {kCR, true},
      {kLF, true},
      {kUp + "a", true},
      {"日", true},
      {"\xff", true},
      {kPasteStart + kPasteEnd, false},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(raw));
    EXPECT_EQ(InputChangesSessionState(raw), want);
  }
}

struct PreviousCase {
  const char* name;
  std::vector<std::string> writes;
  std::string previous;  // handed back by the last write, which submits
};

// The value handed back is the last input as it stood before the whole write, not before its final
// Enter. With "ls" submitted earlier, a write of "a", Enter, "b", Enter gives "ls", not "a".
TEST(InputLineEditorTest, PreviousLastInputOfASubmittingWrite) {
  const std::vector<PreviousCase> cases = {
      {"first line", {"ls" + kCR}, ""},
      {"after a submitted line", {"ls" + kCR, "pwd" + kCR}, "ls"},
      {"the line being typed", {"a", "b", kCR}, "ab"},
      {"a typed line erased in this write", {"abc", kCtrlU + kCR}, "abc"},
      {"a typed line changed in this write", {"abc", kLeft + kDel + kCR}, "abc"},
      {"before a Ctrl-C in this write", {"ab", kCtrlC + "x" + kCR}, "ab"},
      {"before two lines in one write", {"ls" + kCR, "a" + kCR + "b" + kCR}, "ls"},
  };
  for (const PreviousCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputLineEditor editor;
    // Stops one short of the end, since the last write needs the out parameter. Writing i + 1 on
    // the left avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < c.writes.size(); ++i) editor.RecordInput(c.writes[i]);
    // A non-empty start value proves that the editor really writes the empty string expected for
    // the first line.
    std::string previous = "untouched";
    ASSERT_TRUE(editor.RecordInput(c.writes.back(), &previous));
    EXPECT_EQ(previous, c.previous);
  }
}

// Callers may keep a value in the out parameter across writes that do not submit. Ctrl-C drops the
// line and the last input but is no submission, so it must not touch that value.
TEST(InputLineEditorTest, PreviousIsLeftAloneWithoutSubmission) {
  InputLineEditor editor;
  editor.RecordInput("ls" + kCR);
  std::string previous = "untouched";
  EXPECT_FALSE(editor.RecordInput("pw" + kCtrlC, &previous));
  EXPECT_EQ(previous, "untouched");
}

struct StructuredCase {
  const char* name;
  std::vector<std::string> before;
  std::string text;
  std::string lastInput;
};

// The line, cursor and both flags are reset whatever the text is, but the last input changes only
// if something is left after removing escape sequences and trimming. Coloured "hello" with a
// trailing space gives "hello"; two spaces, or a lone up arrow, leave the earlier last input in
// place.
TEST(InputLineEditorTest, StructuredSubmissionResetsTheEditor) {
  const std::vector<StructuredCase> cases = {
      {"text with colours", {"abc"}, ESC + "[31mhello" + ESC + "[0m ", "hello"},
      {"over a paste and an unreliable line", {kPasteStart + "x" + kUp}, " run tests\n", "run tests"},
      {"blank text keeps the typed line", {"abc"}, "  ", "abc"},
      {"escape only keeps the submitted line", {"ls" + kCR}, kUp, "ls"},
      {"typed line changed since", {"abc", kDel + kTab}, "", "abc"},
  };
  for (const StructuredCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputLineEditor editor;
    for (const std::string& w : c.before) editor.RecordInput(w);
    editor.ResetForStructuredSubmission(c.text);
    EXPECT_EQ(editor.InputLineBuffer(), "");
    EXPECT_EQ(editor.InputCursor(), 0u);
    EXPECT_FALSE(editor.InputRecordUnreliable());
    // A paste flag left on would also turn the carriage return below into text, and that write
    // would not submit.
    EXPECT_FALSE(editor.InputBracketedPaste());
    EXPECT_EQ(editor.LastInputText(), c.lastInput);
    // Typing goes on from an empty, reliable line.
    EXPECT_TRUE(editor.RecordInput("ok" + kCR));
    EXPECT_EQ(editor.LastInputText(), "ok");
  }
}

// At least 1 MiB goes in at no more than six bytes a write, which makes over 170,000 writes. Work
// that grew with the line's length on each write would make this test very slow.
TEST(InputLineEditorTest, LongPasteInSmallWrites) {
  std::string text;
  while (text.size() < (1u << 20)) text += "line of pasted text, 日本語 too\n";
  InputLineEditor editor;
  // Paste mode has to be on first; otherwise each newline in the text would submit a line.
  EXPECT_FALSE(editor.RecordInput(kPasteStart));
  // About four bytes a write, each ending between two characters.
  for (size_t i = 0; i < text.size();) {
    // The end moves past UTF-8 continuation bytes (10xxxxxx), because a character cut at the end
    // of a write becomes one U+FFFD per byte and the line would no longer equal the text.
    size_t end = std::min(i + 4, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    EXPECT_FALSE(editor.RecordInput(std::string_view(text).substr(i, end - i)));
    i = end;
  }
  EXPECT_FALSE(editor.RecordInput(kPasteEnd));
  EXPECT_FALSE(editor.InputBracketedPaste());
  EXPECT_EQ(editor.InputLineBuffer(), text);
  EXPECT_EQ(editor.InputCursor(), DecodeUTF8(text).size());
  std::string trimmed = text;
  // The text ends in a newline, which trimming removes from the last input; the newlines inside it
  // stay.
  trimmed.pop_back();
  EXPECT_EQ(editor.LastInputText(), trimmed);
  std::string previous;
  ASSERT_TRUE(editor.RecordInput(kCR, &previous));
  // The paste was recorded when its last write ended, so Enter hands back the same text that it
  // then submits.
  EXPECT_EQ(previous, trimmed);
  EXPECT_EQ(editor.LastInputText(), trimmed);
}

// A plain model of the editor: the line as code points, LastInputText copied
// after every write. The editor only keeps what its edits overwrite, so this
// catches any edit whose old text it fails to keep.
class ModelEditor {
 public:
  // Applies the keys one by one, then records the line once at the end of the write. Edits within
  // a write are therefore invisible to last: "abc" followed by two DELs and a Tab in the next
  // write keeps "abc".
  bool Record(const std::string& raw) {
    const std::u32string text = DecodeUTF8(raw);
    bool submitted = false;
    for (size_t i = 0; i < text.size();) {
      const char32_t c = text[i];
      // Tested before paste mode, so that cursor keys and the end marker still work inside a
      // paste.
      if (c == kInputEscape) {
        const size_t len = InputEscapeSequenceLength(text, i);
        Escape(EncodeUTF8(std::u32string_view(text).substr(i, len)));
        i += len;
        continue;
      }
      ++i;
      // In paste mode control characters, Enter included, are inserted as text. Otherwise only
      // codes below 32 and 127 reach the switch.
      if (paste_ || (c >= 32 && c != 127)) {
        line_.insert(cursor, 1, c);
        ++cursor;
        continue;
      }
      switch (c) {
        case 1: cursor = 0; break;
        // The only key here that empties last directly; Enter does so only for an unreliable line.
        case 3: line_.clear(); cursor = 0; unreliable_ = false; last.clear(); break;
        case 4: if (cursor < line_.size()) line_.erase(cursor, 1); break;
        case 5: cursor = line_.size(); break;
        case 8: case 127: if (cursor > 0) line_.erase(--cursor, 1); break;
        case 9: case 18: unreliable_ = true; break;
        case 10: case 13: {
          // Taken before the line is cleared below. A blank line leaves last as it was, and an
          // unreliable one empties it, since the text really submitted is unknown.
          const std::string t = Trimmed();
          if (unreliable_) last.clear();
          else if (!t.empty()) last = t;
          line_.clear(); cursor = 0; unreliable_ = false; submitted = true;
          break;
        }
        // Valid with the cursor at the end too: erase accepts a position equal to the size and
        // removes nothing.
        case 11: line_.erase(cursor); break;
        case 21: line_.erase(0, cursor); cursor = 0; break;
        // White space before the cursor goes first, then the word before it. For "foo bar  " with
        // the cursor at 9, s moves to 7, then to 4, and five characters are erased, leaving "foo
        // ".
        case 23: {
          size_t s = cursor;
          while (s > 0 && IsUnicodeSpace(line_[s - 1])) --s;
          while (s > 0 && !IsUnicodeSpace(line_[s - 1])) --s;
          line_.erase(s, cursor - s);
          cursor = s;
          break;
        }
        default: break;
      }
    }
    // Skipped after a submission so that text typed behind Enter does not replace the submitted
    // line until the next write.
    if (!submitted && !unreliable_ && !Trimmed().empty()) last = Trimmed();
    return submitted;
  }
  std::string Line() const { return EncodeUTF8(line_); }
  // Code points from the start of the line, kept between 0 and its size by each edit and move.
  size_t cursor = 0;
  std::string last;

 private:
  // Compares whole sequences and knows fewer spellings than the editor: ESC O H is Home there but
  // marks the line unreliable here. A new key in the random test may need its own branch first.
  void Escape(const std::string& seq) {
    if (seq == kRight || seq == ESC + "OC") cursor = std::min(cursor + 1, line_.size());
    else if (seq == kLeft || seq == ESC + "OD") cursor = cursor > 0 ? cursor - 1 : 0;
    else if (seq == kHome) cursor = 0;
    else if (seq == kEnd) cursor = line_.size();
    else if (seq == kDelete) { if (cursor < line_.size()) line_.erase(cursor, 1); }
    else if (seq == kPasteStart) paste_ = true;
    else if (seq == kPasteEnd) paste_ = false;
    else unreliable_ = true;
  }
  std::string Trimmed() const { return EncodeUTF8(TrimUnicodeSpace(line_)); }
  std::u32string line_;
  bool unreliable_ = false;
  // Lasts across Record calls and is changed by the two paste markers alone.
  bool paste_ = false;
};

// Runs 300 rounds of 40 writes with one to six keys each. The flags are not compared directly; a
// wrong one shows in how later keys change the line or the last input.
TEST(InputLineEditorTest, AgreesWithAPlainModelOnRandomTyping) {
  // The first three entries must stay plain text keys, because the picking below falls back on
  // them. Each entry is a complete character or sequence, so no write ends in the middle of one.
  const std::vector<std::string> keys = {
      "a", "b", " ", "é", "日", "\u3000", kLeft, kRight, kHome, kEnd, kDelete, kBackspace, kDel,
      kCtrlA, kCtrlE, kCtrlD, kCtrlK, kCtrlU, kCtrlW, kTab, kUp, kCR, kCtrlC, kPasteStart, kPasteEnd};
  // A fixed seed with the raw engine output gives the same keys on each run and platform, so the
  // round and write in a failure message can be replayed.
  std::mt19937 rng(1214);
  for (int round = 0; round < 300; ++round) {
    InputLineEditor editor;
    ModelEditor model;
    for (int w = 0; w < 40; ++w) {
      std::string write;
      const int n = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) {
        // Letters more often than the rest, so lines grow long enough to edit.
        const size_t pick = rng() % (keys.size() * 2);
        // With 25 keys, pick runs from 0 to 49. Values from 25 up map to "a", "b" or a space: 30 %
        // 3 is 0, which gives "a".
        write += keys[pick < keys.size() ? pick : pick % 3];
      }
      SCOPED_TRACE(testing::Message() << "round " << round << " write " << w);
      // Stops at the first difference, since after it both states drift apart and later mismatches
      // say nothing new.
      ASSERT_EQ(editor.RecordInput(write), model.Record(write));
      ASSERT_EQ(editor.InputLineBuffer(), model.Line());
      ASSERT_EQ(editor.InputCursor(), model.cursor);
      ASSERT_EQ(editor.LastInputText(), model.last);
    }
  }
}

}  // namespace
}  // namespace kivo::session
