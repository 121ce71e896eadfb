/*
 * Reads what was typed behind a prompt mark at the start of a row. One function is told which mark
 * to expect; the other finds a composer mark itself and first clears colour codes and invisible
 * characters. Both return an empty string for a mark with no text and no value when the row has no
 * usable prompt.
 */
#include "screen/prompt_marks.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::screen {
namespace {

struct PrefixCase {
  std::string line;
  std::string mark;
  std::optional<std::string> want;
};

// The marks › and » may touch the text, but > and $ need a space or the end of the row, since
// ">hello" and "$ls" can be ordinary text.
TEST(PromptMarksTest, TrimPromptPrefixTable) {
  const std::vector<PrefixCase> cases = {
      {"›hello", "›", "hello"},
      {"› hello ", "›", "hello"},
      {"›", "›", ""},
      {"❯  x", "❯", "x"},
      {"»x", "»", "x"},
      {">hello", ">", std::nullopt},
      {"> hello", ">", "hello"},
      {">", ">", ""},
      {"$ ls", "$", "ls"},
      {"$ls", "$", std::nullopt},
      {"x ›", "›", std::nullopt},
      {"", "›", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimPromptPrefix(c.line, c.mark), c.want) << c.line << " / " << c.mark;
  }
}

struct PromptCase {
  const char* name;
  std::string line;
  std::optional<std::string> want;
};

// "$ ls" is refused here although the function above accepts "$" when asked for it. A non-breaking
// space after > serves as the required space.
TEST(PromptMarksTest, SubmittedInputPromptTextTable) {
  const std::vector<PromptCase> cases = {
      {"Codex mark and text", "› hi", "hi"},
      {"mark and text without a space", "›hi", "hi"},
      {"greater-than needs a space", ">hi", std::nullopt},
      {"greater-than and space", "> hi", "hi"},
      {"guillemet", "»x", "x"},
      {"mark alone, padded", "  ❯   ", ""},
      {"colour sequences around the mark", "\x1b[1m›\x1b[0m fix it", "fix it"},
      {"zero-width space before the mark", "\u200b› hi", "hi"},
      {"non-breaking space after greater-than", ">\u00a0hi", "hi"},
      {"byte order mark and soft hyphen", "\ufeff❯ a\u00adb", "ab"},
      {"variation selector", "› ok\ufe0f", "ok"},
      {"shell prompt is no composer prompt", "$ ls", std::nullopt},
      {"mark inside the line", "hello › world", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubmittedInputPromptText(c.line), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kivo::screen
