#pragma once
// The top-level `notify` list of a Codex or TRAE CLI TOML configuration, read
// as text so that the rest of the user's file stays byte for byte, and the
// managed notify command that runs this executable in its Codex hook mode.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::agent {

struct TopLevelNotify {
  size_t start = 0;  // start of the assignment's line
  size_t end = 0;    // past the newline of the line on which the list ends
  std::vector<std::string> list;
  bool found = false;
};

// The `notify = [...]` assignment before the first table header.
Result<TopLevelNotify> FindTopLevelNotify(std::string_view content);
// The position just past the "]" closing the list that starts at pos.
Result<size_t> ScanTOMLArrayEnd(std::string_view content, size_t pos);
// A TOML array of basic and literal strings.
Result<std::vector<std::string>> ParseTOMLStringArray(std::string_view text);

// The executable and "--codex-notify", then "--forward-base64" and the previous
// program encoded (compact JSON, Base64 URL alphabet without padding).
Result<std::vector<std::string>> ManagedCodexNotify(const std::string& executable,
                                                    const std::vector<std::string>& previous);
// The previous program that a managed command forwards to; empty for none.
Result<std::vector<std::string>> ManagedCodexNotifyForward(const std::vector<std::string>& managed);

}  // namespace kivo::agent
