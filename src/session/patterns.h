#pragma once
// The regular expressions of the session package. They are constants, compiled
// once when the process starts and shared by every thread (RE2 matching is
// thread-safe and linear in the input).

#include <re2/re2.h>

namespace kivo::session {

struct SessionPatterns {
  RE2 email_address;        // replaced by "[email]"
  RE2 markdown_image;
  RE2 markdown_table_row;
  RE2 markdown_table_rule;
  RE2 slash_command_line;
  RE2 digits_only;
  RE2 numbered_menu_option;  // optionally after a pointer
  RE2 current_or_default;    // "(current)" / "(default)" in an option's text
  RE2 white_space_run;       // splits an option's label from its description
  RE2 resume_list_row;       // age, then label
  RE2 pointed_menu_row;
  RE2 numbered_row;          // up to three digits
  RE2 used_total_counter;
  RE2 mcp_servers_status;
  RE2 prompt_or_bullet_mark;

  SessionPatterns();
  SessionPatterns(const SessionPatterns&) = delete;
  SessionPatterns& operator=(const SessionPatterns&) = delete;
  // True when every pattern compiled.
  bool AllOk() const;
};

const SessionPatterns& Patterns();

}  // namespace kivo::session
