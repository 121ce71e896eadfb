/*
 * Checks ShellQuote against literal results, then has a real sh read the quoted word back.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include "common/process.h"

namespace kivo {
namespace {

const char* const kValues[] = {
    "", "plain", "two words", "it's", "''", "$HOME `id` $(id) \\n \"q\"", "line\nbreak", "中文 *?[]",
};

TEST(ShellQuoteTest, QuotesAsOneSingleQuotedWord) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("abc"), "'abc'");
  // Single quotes cannot hold a single quote, so the word closes, adds an escaped quote and
  // reopens.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

ProcessOptions Command(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

TEST(ShellQuoteTest, ShellReadsBackTheExactValue) {
  for (const char* v : kValues) {
    SCOPED_TRACE(v);
    // printf '%s' adds no newline, so the output can be compared exactly.
    auto r = RunProcess(Command({"sh", "-c", "printf '%s' " + ShellQuote(v)}));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, v);
  }
}

}  // namespace
}  // namespace kivo
