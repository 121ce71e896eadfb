/*
 * Builds the package's regular expressions as one shared object, which a namespace-level reference
 * brings into being during start-up. RE2 does not throw on a bad pattern but marks it as not ok,
 * and AllOk gathers those marks.
 */
#include "session/patterns.h"

#include <array>

namespace kivo::session {

// The two numbered patterns differ in reach: "❯ 2) Yes" gives numbered_menu_option the groups "2"
// and "Yes", while "123. x" has too many digits for it and matches only numbered_row.
SessionPatterns::SessionPatterns()
    : email_address(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"),
      markdown_image(R"(!\[([^\]\r\n]*)\]\(\s*(?:<[^>\r\n]+>|[^)\r\n]+)\s*\))"),
      markdown_table_row(R"(^\s*\|(.+)\|\s*$)"),
      markdown_table_rule(R"(^\s*\|(?:\s*:?-{3,}:?\s*\|)+\s*$)"),
      slash_command_line(R"(^/[A-Za-z][A-Za-z0-9:_-]*(?:[ \t]+[^\r\n]*)?$)"),
      digits_only(R"(^\d+$)"),
      numbered_menu_option(R"(^\s*(?:[›❯>]\s*)?(\d{1,2})[.)]\s+(.+?)\s*$)"),
      current_or_default(R"((?i)\s*\((current|default)\)\s*)"),
      white_space_run(R"(\s{2,})"),
      resume_list_row(R"((?i)^\s*([❯›>]\s*)?((?:now|\d+\s*(?:s|m|h|d|w|mo|y)(?:\s+ago)?))\s+(.+?)\s*$)"),
      pointed_menu_row(R"(^(\s*)[❯›>▶]\s+(.+)$)"),
      numbered_row(R"(^\s*(\d{1,3})[.)]\s+(.+)$)"),
      used_total_counter(R"(^\d+(?:\.\d+)?[kKmM]?/\d+(?:\.\d+)?[kKmM]?(?:\s|$))"),
      mcp_servers_status(R"(^[^\p{L}\p{N}]*MCP\s+Servers\s*\(\d+/\d+\s+connected)"),
      prompt_or_bullet_mark(R"(^[❯›>▶$%#✦⏺•](?:\s|$))") {}

bool SessionPatterns::AllOk() const {
  // A pattern added to the struct must be listed here and the size raised with it: a size raised
  // alone leaves a null pointer for the loop to follow.
  std::array<const RE2*, 15> all = {&email_address,      &markdown_image,      &markdown_table_row,
                                    &markdown_table_rule, &slash_command_line,  &digits_only,
                                    &numbered_menu_option, &current_or_default, &white_space_run,
                                    &resume_list_row,     &pointed_menu_row,    &numbered_row,
                                    &used_total_counter,  &mcp_servers_status,  &prompt_or_bullet_mark};
  for (const RE2* re : all) {
    if (!re->ok()) return false;
  }
  return true;
}

const SessionPatterns& Patterns() {
  static const SessionPatterns kPatterns;
  return kPatterns;
}

namespace {
// Compile at start-up rather than on first use, so the first card or input
// never pays for it.
[[maybe_unused]] const SessionPatterns& kCompiledAtStart = Patterns();
}  // namespace

}  // namespace kivo::session
