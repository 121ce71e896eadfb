#pragma once
// Reading and rewriting the top-level `notify` list of a Codex or TRAE CLI
// TOML file as text, so that every other byte of the user's file stays as it
// was. The top level is everything before the first line that begins with "[".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::agent {

struct TopLevelNotify {
  size_t Start = 0;  // start of the assignment's line
  size_t End = 0;    // past the newline of the line on which the list ends
  std::vector<std::string> List;
  bool Found = false;
};

// The top-level `notify = [...]` assignment (the list may start on a later
// line); not found, without error, when the top level has none.
Result<TopLevelNotify> FindTopLevelNotify(std::string_view content);

// From the value's first character (which must be "["), the position just past
// the "]" that ends the list, skipping strings and comments.
Result<size_t> ScanTOMLArrayEnd(std::string_view content, size_t position);

// A TOML list of basic and literal strings.
Result<std::vector<std::string>> ParseTOMLStringArray(std::string_view text);

// The agents read these files themselves: an edited configuration is written
// only when it is valid TOML whose top-level notify is exactly managed; the
// error names path and says why the edit was refused.
Error CheckManagedNotifyTOML(const std::string& path, const std::string& content,
                             const std::vector<std::string>& managed);

// Sets the first top-level `check_for_update_on_startup` line to false
// (keeping its comment), or puts that line in front of the content.
std::string DisableCodexStartupUpdateCheck(std::string_view content);

}  // namespace kivo::agent
