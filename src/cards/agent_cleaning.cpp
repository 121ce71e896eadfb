/*
 * Cuts a leftover piece of tool output from the top of a reply. The rows between the first
 * non-blank row and the first marker block are searched for signs of such a fragment, and if one
 * is found the text restarts at the marker.
 */
#include "cards/agent_cleaning.h"

#include <vector>

#include "cards/drop_line_filters.h"
#include "common/agent_kind.h"
#include "common/session_mode.h"
#include "common/strings.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::cards {

namespace {

bool isCodexFamily(std::string_view kind) {
  return InCodexFamily(ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(kind))));
}

bool looksLikeUntitledCodexToolFragment(const std::vector<std::string>& lines, size_t from, size_t to) {
  // One matching row is enough to condemn the whole range, so ordinary rows standing beside it are
  // dropped as well.
  for (size_t i = from; i < to; ++i) {
    std::string_view t = TrimUnicodeSpaceView(lines[i]);
    if (t.starts_with("└") || t.starts_with("├")) return true;
    std::string lower = screen::ToLowerUnicode(t);
    if (screen::Contains(lower, "ctrl + t to view transcript") || lower.starts_with("process exited with code ")) {
      return true;
    }
  }
  return false;
}

std::string dropLeadingUntitledCodexFragment(std::string_view text) {
  if (screen::IsBlank(text)) return std::string(text);
  std::vector<std::string> lines = screen::SplitVisibleLines(text);
  size_t first = 0;
  while (first < lines.size() && screen::IsBlank(lines[first])) ++first;
  // A text that is blank or already opens with a marker block has nothing above it to remove.
  if (first == lines.size() || StartsLarkNotifyMarkerBlock(lines[first])) return std::string(text);
  size_t marker = first + 1;
  while (marker < lines.size() && !StartsLarkNotifyMarkerBlock(lines[marker])) ++marker;
  // Without a marker there is no row to restart from, so even an obvious fragment is kept.
  if (marker == lines.size()) return std::string(text);
  if (!looksLikeUntitledCodexToolFragment(lines, first, marker)) return std::string(text);
  // The marker row itself stays as the first row of the result.
  return screen::JoinLines(lines, marker, lines.size());
}

}  // namespace

std::string CleanLarkNotifyContentForAgent(std::string_view text, SessionMode mode, std::string_view agentKind) {
  if (mode != SessionMode::kAgent || !isCodexFamily(agentKind)) return std::string(text);
  return dropLeadingUntitledCodexFragment(text);
}

}  // namespace kivo::cards
