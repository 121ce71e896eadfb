#pragma once
// Whether an input typed from a chat is followed by the automatic summary
// prompt (when the session's switch is on): not for a blank text, a number
// (a menu answer) or a command ("/…" or the full-width "／…").

#include <string_view>

namespace kivo::lark {

bool ShouldScheduleAutoSummary(std::string_view text);

}  // namespace kivo::lark
