/*
 * Pins how screen text is cut into lines and how blank edges are removed. CR LF, a lone CR and a
 * lone LF each end one line, and the other helpers follow the same reading.
 */
#include "screen/screen_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::screen {
namespace {

// A trailing line end leaves an empty last line. "\r\r\n" is a lone CR followed by CR LF, so it
// gives three lines, not four.
TEST(ScreenLinesTest, SplitVisibleLinesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty text is one empty line", "", {""}},
      {"one line", "a", {"a"}},
      {"CR LF, lone CR and a trailing LF", "a\r\nb\rc\n", {"a", "b", "c", ""}},
      {"lone CR before CR LF", "\r\r\n", {"", "", ""}},
      {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitVisibleLines(c.text), c.want) << c.name;
  }
}

// Empty text counts as 0 lines here, although splitting it gives one empty line.
TEST(ScreenLinesTest, CountLogLinesTable) {
  struct Case {
    std::string text;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0}, {"a", 1}, {"a\n", 2}, {"a\r\nb\rc", 3}, {"\r", 2}, {"\r\n", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountLogLines(c.text), c.want) << c.text;
  }
}

TEST(ScreenLinesTest, TrimVisibleTextTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank edge lines go, inner lines stay", "\n  \nA\r\n\n B \n\t\n", "A\n\n B "},
      {"blank text", " \n\u3000\n", ""},
      {"nothing to trim", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimVisibleText(c.text), c.want) << c.name;
  }
}

// Spaces at the outer edges go too, whereas the trim above keeps those of " B ".
TEST(ScreenLinesTest, NormalizeSnapshotText) {
  EXPECT_EQ(NormalizeSnapshotText("\r\n  a\r\rb \n"), "a\n\nb");
}

}  // namespace
}  // namespace kivo::screen
