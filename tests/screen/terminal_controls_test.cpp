/*
 * Checks how raw terminal output becomes plain text and whether it would show anything. The raw
 * strip removes escape sequences and applies backspaces; the full strip also drops a line that
 * repeats the one before it. The last table asks whether a visible character remains after such
 * cleaning.
 */
#include "screen/terminal_controls.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::screen {
namespace {

struct StripCase {
  const char* name;
  std::string bytes;
  std::string want;
};

// An unfinished sequence swallows the rest of the input, since its end is unknown. The case with a
// zero byte gives its length, 6, because a C string would stop at that byte, and its literal is
// split so that the hex escapes do not absorb the letters after them.
TEST(TerminalControlsTest, StripRawTable) {
  const std::vector<StripCase> cases = {
      {"plain text", "plain", "plain"},
      {"colour sequences", "a\x1b[31mred\x1b[0m", "ared"},
      {"title ended by BEL", "\x1b]0;title\x07x", "x"},
      {"hyperlink ended by ESC backslash", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"other escape drops two bytes", "a\x1b(Bb", "aBb"},
      {"ESC as the last byte", "abc\x1b", "abc"},
      {"unterminated control sequence drops the rest", "ab\x1b[12;3", "ab"},
      {"unterminated operating-system command drops the rest", "x\x1b]0;never ends", "x"},
      {"backspace erases the last character", "ab\bc", "ac"},
      {"backspace erases a whole UTF-8 character", "é\b", ""},
      {"backspace erases one invalid byte", "a\xff\b", "a"},
      {"backspace with nothing written", "\bx", "x"},
      {"CR LF becomes two line feeds", "a\r\nb", "a\n\nb"},
      {"other controls dropped", std::string("\x00\x07" "a\x7f\x0b" "b", 6), "ab"},
      {"tab and high bytes kept", "\t\xc3\xa9\xff", "\t\xc3\xa9\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTerminalControlsRaw(c.bytes), c.want) << c.name;
  }
}

// Lines are compared trimmed, but the first is kept as written. A blank line breaks the run, so
// "a\r\na" keeps both letters: CR LF has become two line feeds with an empty line between them.
TEST(TerminalControlsTest, StripCompactsRepeatedLines) {
  const std::vector<StripCase> cases = {
      {"redrawn row shown once", "spin\rspin\rspin", "spin"},
      {"trimmed text compared", " same \nsame", " same "},
      {"blank lines all kept", "a\n\n\n\nb", "a\n\n\n\nb"},
      {"a line after a blank line is kept", "same\nsame\n\nsame", "same\n\nsame"},
      {"CR LF keeps both line breaks", "a\r\na", "a\n\na"},
      {"different lines kept", "a\nb\na", "a\nb\na"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTerminalControls(c.bytes), c.want) << c.name;
  }
}

struct RenderableCase {
  const char* name;
  std::string bytes;
  bool want;
};

// Backspaces are applied before the test, so "a\b" shows nothing, while an invalid byte counts as
// visible.
TEST(TerminalControlsTest, HasRenderableContentTable) {
  const std::vector<RenderableCase> cases = {
      {"empty", "", false},
      {"line ends, tab and space", "\r\n\t \n", false},
      {"cursor movement only", "\x1b[2J\x1b[H\x1b[?25l", false},
      {"window title only", "\x1b]0;codex\x07", false},
      {"Unicode spaces only", "\u00a0\u3000\u2028", false},
      {"character erased again", "a\b", false},
      {"one letter", "x", true},
      {"coloured dot", "\x1b[31m\u00b7\x1b[0m", true},
      {"invalid byte shows", "\xff", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasRenderableContent(c.bytes), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::screen
