#include "screen/composer_ready.h"

#include <optional>
#include <string>
#include <vector>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "screen/line_classifiers.h"
#include "screen/numbered_option.h"
#include "screen/prompt_marks.h"
#include "screen/screen_lines.h"
#include "screen/terminal_menu.h"
#include "screen/unicode_text.h"
#include "screen/workspace_trust_menu.h"

namespace kivo::screen {

namespace {

// The lowest rule line at or above from and not above floor.
std::optional<size_t> ruleAtOrAbove(const std::vector<std::string>& lines, size_t from, size_t floor) {
  for (size_t i = from + 1; i-- > floor;) {
    if (IsPureHorizontalRuleLine(lines[i])) return i;
  }
  return std::nullopt;
}

// Claude Code frames its composer between two rules and prints one mode line
// under it; the cursor must be inside the frame and the frame must hold the
// "❯" prompt.
bool claudeComposerDrawn(const std::vector<std::string>& lines, const ComposerSource& source) {
  if (!source.validBuffer || lines.size() < 4) return false;
  std::optional<size_t> bottom = ruleAtOrAbove(lines, lines.size() - 2, 2);
  if (!bottom) return false;
  const size_t k = *bottom;

  std::string footer = ToLowerUnicode(TrimUnicodeSpaceView(JoinLines(lines, k + 1, lines.size())));
  std::string_view mode = TrimLeftChars(footer, U"⏵⏸▶▷> ");
  if (Contains(mode, "\n")) return false;
  if (!StartsWithAny(mode, {"bypass permissions on (shift+tab to cycle)", "accept edits on (shift+tab to cycle)",
                            "plan mode on (shift+tab to cycle)"})) {
    return false;
  }

  if (k == 0) return false;
  std::optional<size_t> top = ruleAtOrAbove(lines, k - 1, 0);
  if (!top) return false;
  const size_t r = *top;
  if (source.cursorLine < 0) return false;
  auto cursor = static_cast<size_t>(source.cursorLine);
  if (cursor <= r || cursor >= k) return false;
  for (size_t i = r + 1; i < k; ++i) {
    if (TrimPromptPrefix(TrimUnicodeSpaceView(lines[i]), "❯")) return true;
  }
  return false;
}

// Viruz draws a one-line input box ("> ...") between two rules, its mode hint
// just above and, below, nothing, an IDE or MCP status or the context usage;
// a numbered option or a prompt below the box means a question is open.
bool viruzComposerDrawn(const std::vector<std::string>& lines, const ComposerSource& source) {
  if (!source.validBuffer || lines.size() < 3) return false;
  std::optional<size_t> bottom = ruleAtOrAbove(lines, lines.size() - 1, 2);
  if (!bottom) return false;
  const size_t k = *bottom;

  if (!IsPureHorizontalRuleLine(lines[k - 2])) return false;
  std::string_view input = TrimUnicodeSpaceView(lines[k - 1]);
  if (input != ">" && !input.starts_with("> ")) return false;

  std::string above = JoinLines(lines, k >= 12 ? k - 12 : 0, k - 2);
  if (!Contains(above, "mode (shift + tab to toggle)")) return false;

  std::string footer(TrimUnicodeSpaceView(JoinLines(lines, k + 1, lines.size())));
  if (!footer.empty() && !StartsWithAny(footer, {"◯ IDE:", "🔌 MCP", "Recent context usage:"})) return false;

  for (size_t i = k + 1; i < lines.size(); ++i) {
    if (SubmittedInputPromptText(lines[i]) || MatchNumberedOption(lines[i])) return false;
  }
  return true;
}

}  // namespace

bool StartupAgentComposerReady(std::string_view screen, const ComposerSource& source, std::string_view agentKind) {
  const std::string kindText = ToLowerUnicode(TrimUnicodeSpaceView(agentKind));
  if (DetectTerminalMenu(screen, "", 0, 0)) return false;
  if (WorkspaceTrustMenu(screen, source, kindText)) return false;
  const AgentKind kind = ParseAgentKind(kindText);
  if (!ReportsTurns(kind)) return true;

  std::vector<std::string> lines = SplitVisibleLines(screen);
  if (source.cursorLine >= 0 && static_cast<size_t>(source.cursorLine) < lines.size()) {
    if (std::optional<std::string> text = SubmittedInputPromptText(lines[static_cast<size_t>(source.cursorLine)])) {
      // The trust question's options carry the same "❯" mark as the composer.
      if (kind == AgentKind::Claude && Contains(ToLowerUnicode(screen), "trust this folder")) {
        std::string option = ToLowerUnicode(*text);
        if (Contains(option, "no, exit") || Contains(option, "yes, i trust this folder")) return false;
      }
      return true;
    }
  }

  if (kind == AgentKind::Claude) return claudeComposerDrawn(lines, source);
  if (kind == AgentKind::Viruz) return viruzComposerDrawn(lines, source);
  return false;
}

}  // namespace kivo::screen
