/*
 * Answers the folder-trust question with a single key, or with nothing when the screen leaves
 * doubt. It first locates the selected option, by its mark for the Codex family and by the cursor
 * for other agents, then looks outward from it for the header above and the footer below. Only
 * between those two does it search for the trusting option, whose position relative to the
 * selection decides the key.
 */
#include "screen/workspace_trust_menu.h"

#include <vector>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "screen/line_classifiers.h"
#include "screen/numbered_option.h"
#include "screen/prompt_marks.h"
#include "screen/screen_lines.h"
#include "screen/terminal_interaction.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

// Limits how far apart header and footer may lie, so a header left in older output is not paired
// with a distant footer.
constexpr size_t kMaxHeaderToFooter = 25;

// Both texts must stay in lower case: the header is searched in lower-cased lines, and the option
// must equal a normalised label exactly.
struct TrustWording {
  std::string_view trustingOption;
  std::string_view header;
};

std::optional<TrustWording> trustWordingFor(AgentKind kind) {
  if (InCodexFamily(kind)) {
    return TrustWording{"yes, continue", "do you trust the contents of this directory?"};
  }
  if (kind == AgentKind::Claude) return TrustWording{"yes, i trust this folder", "accessing workspace:"};
  return std::nullopt;
}

std::string lowerTrimmed(std::string_view line) { return ToLowerUnicode(TrimUnicodeSpaceView(line)); }

// The option a row shows: the text behind its prompt mark when it has one.
std::string rowOptionLabel(std::string_view line) {
  if (auto text = SubmittedInputPromptText(line)) return NormalizedOptionLabel(*text);
  return NormalizedOptionLabel(line);
}

}  // namespace

std::optional<std::string> WorkspaceTrustMenu(std::string_view screen, const ComposerSource& source,
                                              std::string_view agentKind) {
  if (!source.validBuffer) return std::nullopt;
  std::vector<std::string> lines = SplitVisibleLines(screen);
  const AgentKind kind = ParseAgentKind(ToLowerUnicode(TrimUnicodeSpaceView(agentKind)));
  const bool codexLike = InCodexFamily(kind);

  // Codex draws its selection mark on the chosen option but leaves the cursor
  // in its composer, so the marked option is found by its mark; the others put
  // the cursor on the chosen option.
  size_t selected = 0;
  if (codexLike) {
    size_t marked = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      // A number or a mark alone is not enough: a submitted prompt can carry the mark, and
      // ordinary lists carry numbers.
      if (MatchNumberedOption(lines[i]) && SubmittedInputPromptText(lines[i])) {
        selected = i;
        ++marked;
      }
    }
    if (marked != 1) return std::nullopt;
  } else {
    if (source.cursorLine < 0 || static_cast<size_t>(source.cursorLine) >= lines.size()) return std::nullopt;
    selected = static_cast<size_t>(source.cursorLine);
  }

  std::optional<std::string> selectedText = SubmittedInputPromptText(lines[selected]);
  if (!selectedText) return std::nullopt;
  std::string selectedLabel = NormalizedOptionLabel(*selectedText);
  std::optional<TrustWording> wording = trustWordingFor(kind);
  if (!wording) return std::nullopt;
  // The refusing options are accepted as well, because the selection may stand there; the result
  // is then an arrow key instead of Enter.
  if (selectedLabel != wording->trustingOption && selectedLabel != "no, exit" && selectedLabel != "no, quit") {
    return std::nullopt;
  }

  std::optional<size_t> header;
  for (size_t i = selected; i-- > 0;) {
    if (Contains(lowerTrimmed(lines[i]), wording->header)) {
      header = i;
      break;
    }
  }
  std::optional<size_t> footer;
  for (size_t i = selected + 1; i < lines.size(); ++i) {
    std::string lower = lowerTrimmed(lines[i]);
    if (Contains(lower, "enter") && (Contains(lower, "confirm") || Contains(lower, "continue"))) {
      footer = i;
      break;
    }
  }
  if (!header || !footer || *footer - *header > kMaxHeaderToFooter) return std::nullopt;
  if (!CodexInteractionHasActiveTail(lines, *footer + 1)) return std::nullopt;
  // Although the Codex cursor does not show the selection, a known position must still fall
  // between header and footer. A negative cursor line skips this check.
  if (codexLike && source.cursorLine >= 0) {
    auto cursor = static_cast<size_t>(source.cursorLine);
    if (cursor < *header || cursor > *footer) return std::nullopt;
  }

  std::optional<size_t> trusting;
  size_t trustingRows = 0;
  for (size_t i = *header + 1; i < *footer; ++i) {
    if (rowOptionLabel(lines[i]) == wording->trustingOption) {
      trusting = i;
      ++trustingRows;
    }
  }
  // With no trusting row, or several, the direction to move would be a guess.
  if (trustingRows != 1) return std::nullopt;

  if (selectedLabel == wording->trustingOption) return std::string("\r");
  return std::string(*trusting < selected ? kArrowUp : kArrowDown);
}

}  // namespace kivo::screen
