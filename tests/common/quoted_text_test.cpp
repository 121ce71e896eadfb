/*
 * Checks that QuoteText wraps text in double quotes, writes controls and invalid bytes as
 * backslash escapes and leaves valid UTF-8 readable.
 */
#include "common/quoted_text.h"

#include <string>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(QuotedTextTest, EscapesControlsQuotesAndInvalidBytes) {
  // The NUL case passes an explicit length, because a string built from the bare literal would end
  // before its first byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"a\tb\nc\rd\a\b\f\v", R"("a\tb\nc\rd\a\b\f\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"中文 ✓", "\"中文 ✓\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong: each byte escaped
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xE4\xB8" "x", R"("\xe4\xb8x")"},     // truncated, then a valid character
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(QuoteText(in), want);
  }
}

}  // namespace
}  // namespace kivo
