/*
 * Picks out of a terminal screen the text a card shows as the reply to an input. The body is
 * searched for first by the window's input and then by the last input: by the input's echo, by a
 * Codex interaction block, and by comparing the screen with the baseline taken earlier. The card
 * pickers then drop status rows, apply the configured filters, sanitise and shorten. The readiness
 * checks repeat the same search to tell whether the screen is complete enough, and the regression
 * guard compares two finished texts to decide whether the older one stays.
 */
#include "cards/reply_selection.h"

#include <algorithm>
#include <set>

#include <utf8proc.h>

#include "cards/launch_guard.h"
#include "cards/notify_settings.h"
#include "cards/text_limits.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "screen/anchor_text.h"
#include "screen/codex_menu.h"
#include "screen/email_redaction.h"
#include "screen/input_anchor.h"
#include "screen/line_classifiers.h"
#include "screen/prompt_marks.h"
#include "screen/raw_output_input.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::cards {

namespace {

using screen::IsBlank;
using screen::JoinLines;
using screen::SplitVisibleLines;
using screen::TrimVisibleText;

// Limits for taking rows as anchors, counted in characters. One row needs 4; a run of two rows
// needs 16 in total and a longer run 20, and either run needs 8 different letters or digits.
constexpr size_t kStrongBoundaryRunes = 4;
constexpr size_t kTrustedRunesTwoLines = 16;
constexpr size_t kTrustedRunesMoreLines = 20;
constexpr size_t kTrustedDistinctLettersOrDigits = 8;

// True for an agent or shell prompt with nothing typed after it. Such a row can reappear anywhere,
// so it is neither an anchor nor content.
bool blankEchoText(std::string_view line) {
  std::optional<std::string> echo = screen::InputEchoText(line);
  if (echo && IsBlank(*echo)) return true;
  std::optional<std::string> shell = screen::ShellInputEchoText(line);
  return shell && IsBlank(*shell);
}

// Rows the agents redraw around a reply, never part of it.
bool isPassedOverRow(std::string_view trimmed) {
  return trimmed.empty() || screen::IsTransientStatusLine(trimmed) || screen::IsPromptStatusLine(trimmed) ||
         screen::IsCodexSuggestionLine(trimmed) || screen::IsCodexInteractionStatusLine(trimmed) ||
         screen::IsPureHorizontalRuleLine(trimmed);
}

// Leading blanks stay, so two anchor rows with different indentation do not compare equal. A row
// of blanks only gives npos, which is turned into length 0.
std::string rightTrimBlanks(std::string_view line) {
  size_t end = line.find_last_not_of(" \t");
  return std::string(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// The card shaping of a selected body, with the row filter of its picker.
template <typename DropStatus>
std::string shapeBody(std::string_view body, DropStatus dropStatus) {
  std::string text = TrimVisibleText(body);
  text = dropStatus(text);
  text = ApplyConfiguredLarkNotifyFilters(text);
  // Trimmed again because dropped rows can leave blank ones at the edges. Sanitising comes before
  // shortening, so the limit is applied to the text as it will be shown.
  text = TrimVisibleText(text);
  if (text.empty()) return "";
  return TruncateForLark(screen::SanitizeForLarkAudit(text));
}

std::string dropPromptStatus(std::string_view text) { return screen::DropCodexPromptStatusLines(text); }
std::string dropFooter(std::string_view text) { return screen::DropCodexFooterStatusLines(text); }

// Fills block even when the answer is false, so callers may use it only on true. Where the policy
// does not allow comparing with the baseline, the block must have changed since then to count.
bool codexBlockCounts(std::string_view current, std::string_view baseline, std::string_view input,
                      const screen::NotifyTextAnchorPolicy& policy, std::string& block) {
  block = screen::CodexTerminalInteractionVisibleBlock(current, baseline, input);
  return !block.empty() &&
         (policy.allowed || screen::CodexTerminalInteractionChangedSinceBaseline(current, baseline, input));
}

// Comparing with the baseline is a guess at where the reply starts, so it is left out when a
// submitted prompt is on the screen or the interaction context is rejected.
bool baselineStepsAllowed(std::string_view current, std::string_view baseline, std::string_view input,
                          const screen::NotifyTextAnchorPolicy& policy) {
  return policy.allowed && !screen::ContainsSubmittedInputPrompt(current) &&
         !screen::CodexTerminalInteractionContextRejected(current, baseline, input);
}

// Where runs of n anchor texts equal to run start among anchors.
std::vector<size_t> normalizedSequenceStarts(const std::vector<IndexedVisibleAnchorLine>& anchors,
                                             const std::vector<std::string>& run) {
  std::vector<size_t> starts;
  if (run.empty() || anchors.size() < run.size()) return starts;
  // Overlapping runs count separately: the run A, A starts at 0 and at 1 in A, A, A. Callers rely
  // on this when they ask for exactly one start.
  for (size_t k = 0; k + run.size() <= anchors.size(); ++k) {
    bool same = true;
    for (size_t j = 0; j < run.size() && same; ++j) same = anchors[k + j].text == run[j];
    if (same) starts.push_back(k);
  }
  return starts;
}

// Goes by Unicode category, so letters of any script count, while punctuation, symbols and
// combining marks do not.
bool isLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

size_t commonPrefixRunes(std::string_view a, std::string_view b) {
  size_t n = 0;
  size_t i = 0;
  while (i < a.size() && i < b.size()) {
    UTF8Char ra = DecodeUTF8Char(a, i);
    UTF8Char rb = DecodeUTF8Char(b, i);
    // Compares whole characters by their bytes, so the count does not include half a character;
    // "abc" and "abd" share 2.
    if (ra.Size != rb.Size || a.substr(i, ra.Size) != b.substr(i, rb.Size)) break;
    ++n;
    i += ra.Size;
  }
  return n;
}

}  // namespace

// ----- card texts -----

std::string PickNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in) {
  if (screen::IsRawLarkNotifyInput(in.lastInput)) return PickRawNotifyContentWithWindowAnchorPolicy(in);
  std::optional<std::string> body = SelectNotifyBodyWithWindowAnchorPolicy(in);
  if (!body) return "";
  return shapeBody(*body, dropPromptStatus);
}

// Looks only for the newest echo of the last input and uses neither the baseline nor the window's
// input. Without an echo the result is empty.
std::string PickManualRefreshNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in) {
  if (screen::IsRawLarkNotifyInput(in.lastInput)) return PickRawNotifyContentWithWindowAnchorPolicy(in);
  std::string text = VisibleTextFromSubmittedInputStart(in.visible, in.lastInput);
  if (text.empty()) return "";
  return shapeBody(text, dropFooter);
}

std::string PickRawNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in) {
  std::optional<std::string> body = SelectNotifyBodyWithWindowAnchorPolicy(in);
  std::string text = body ? TrimUnicodeSpace(*body) : std::string();
  // Raw output falls back to the whole screen, and neither the configured filters nor the length
  // limit are applied to it.
  if (text.empty()) text = TrimUnicodeSpace(in.visible);
  // The raw screen still goes to a chat that other people read.
  return screen::SanitizeForLarkAudit(text);
}

// The message comes from a hook and not from a screen, so no status rows are removed; the second
// trim clears what the filters leave at the edges.
std::string PickLarkNotifyHookAssistantContent(std::string_view message) {
  std::string text = TrimUnicodeSpace(ApplyConfiguredLarkNotifyFilters(TrimUnicodeSpace(message)));
  if (text.empty()) return "";
  return TruncateForLark(screen::SanitizeForLarkAudit(text));
}

namespace {

template <typename DropStatus>
std::string fallbackTail(std::string_view screenText, DropStatus dropStatus) {
  std::string text = TrimUnicodeSpace(ApplyConfiguredLarkNotifyFilters(dropStatus(TrimVisibleText(screenText))));
  if (text.empty()) return "";
  // Rows are counted after filtering, so dropped rows do not use up the tail.
  text = TruncateLinesFromTail(text, LarkNotifyFallbackTailLines(), "");
  return TruncateForLark(screen::SanitizeForLarkAudit(text));
}

}  // namespace

std::string PickLarkNotifyFallbackTailContent(std::string_view screenText) {
  return fallbackTail(screenText, dropPromptStatus);
}

std::string PickLarkManualRefreshFallbackTailContent(std::string_view screenText) {
  return fallbackTail(screenText, dropFooter);
}

std::string PickLarkStartupFallbackContent(std::string_view screenText) {
  // Checked on the whole screen before the cut, so a set-up line above the kept tail still leads
  // to the placeholder.
  if (ContainsInternalLaunchEnvironment(screenText)) return std::string(kCardStartingText);
  std::string text = TrimVisibleText(screenText);
  if (IsBlank(text)) return "";
  text = TruncateLinesFromTail(text, static_cast<int64_t>(kStartupFallbackLines), "");
  return TruncateForLark(screen::SanitizeForLarkAudit(text));
}

// ----- the body -----

std::optional<std::string> SelectNotifyBodyWithWindowAnchorPolicy(const SelectionInputs& in) {
  const std::string window = TrimUnicodeSpace(in.windowInput);
  const std::string last = TrimUnicodeSpace(in.lastInput);
  if (!window.empty()) {
    // A missing or blank window text is no failure; the search goes on with the last input.
    std::optional<std::string> text = CurrentWindowVisibleText(in.visible, in.base, in.roundOutput, window, in.anchor);
    if (text && !IsBlank(*text)) return TrimVisibleText(*text);
  }
  std::optional<std::string> text = CurrentRoundVisibleText(in.visible, in.base, in.roundOutput, last, in.anchor);
  if (text && !IsBlank(*text)) return text;
  return std::nullopt;
}

// Tries its steps from the most direct evidence to the least: the input's echo, the Codex block,
// rows added below an unchanged baseline, and last the rows after a run of old ones. A blank input
// skips only the echo step.
std::optional<std::string> CurrentRoundVisibleText(std::string_view currentScreen, std::string_view baseline,
                                                   std::string_view roundOutput, std::string_view input,
                                                   const screen::NotifyTextAnchorPolicy& policy) {
  const std::string current = TrimVisibleText(currentScreen);
  if (current.empty()) return std::nullopt;
  if (!IsBlank(input)) {
    std::string text = screen::VisibleTextFromLastInputWithPolicy(current, baseline, input, policy);
    if (!IsBlank(text)) return TrimVisibleText(text);
  }
  std::string block;
  if (codexBlockCounts(current, baseline, input, policy, block)) return block;
  if (baselineStepsAllowed(current, baseline, input, policy)) {
    // With an identity in the policy, plain comparison of the rows is not enough; only the tail
    // anchor step runs, since it also checks row positions.
    if (!policy.identity) {
      // An unchanged screen gives a present but empty text, which ends the search here; the caller
      // treats it as no body.
      if (auto text = VisibleTextChangedSincePrevious(current, baseline)) return TrimVisibleText(*text);
    }
    if (auto text = VisibleTextAfterPreviousTailAnchorWithPolicy(current, baseline, input, roundOutput,
                                                                 kTailAnchorMostLines, policy)) {
      return TrimVisibleText(*text);
    }
  }
  return std::nullopt;
}

// The same ladder for the window's input, with two differences: the echo is found through the
// newest submitted input, and a blank change moves on to the tail anchor step instead of ending
// the search.
std::optional<std::string> CurrentWindowVisibleText(std::string_view currentScreen, std::string_view baseline,
                                                    std::string_view roundOutput, std::string_view windowInput,
                                                    const screen::NotifyTextAnchorPolicy& policy) {
  const std::string current = TrimVisibleText(currentScreen);
  if (current.empty()) return std::nullopt;
  std::string text = VisibleTextFromSubmittedInputStart(current, windowInput);
  if (!IsBlank(text)) return text;
  std::string block;
  if (codexBlockCounts(current, baseline, windowInput, policy, block)) return block;
  if (baselineStepsAllowed(current, baseline, windowInput, policy)) {
    if (!policy.identity) {
      auto changed = VisibleTextChangedSincePrevious(current, baseline);
      if (changed && !IsBlank(*changed)) return TrimVisibleText(*changed);
    }
    auto after = VisibleTextAfterPreviousTailAnchorWithPolicy(current, baseline, windowInput, roundOutput,
                                                              kTailAnchorMostLines, policy);
    if (after && !IsBlank(*after)) return TrimVisibleText(*after);
  }
  return std::nullopt;
}

std::string VisibleTextFromSubmittedInputStart(std::string_view screenText, std::string_view input) {
  std::vector<std::string> lines = SplitVisibleLines(screenText);
  std::optional<screen::InputAnchorSpan> span = screen::NewestSubmittedInputAnchorSpan(lines, input);
  if (!span) return "";
  // The echo rows stay in the text, which runs from the first of them to the end of the screen.
  return TrimVisibleText(JoinLines(lines, span->start, lines.size()));
}

std::optional<std::string> VisibleTextChangedSincePrevious(std::string_view current, std::string_view baseline) {
  std::vector<std::string> cur = SplitVisibleLines(TrimVisibleText(current));
  std::vector<std::string> base = SplitVisibleLines(TrimVisibleText(baseline));
  // A trimmed empty text still splits into one empty row.
  if (TrimVisibleText(current).empty() || TrimVisibleText(baseline).empty()) return std::nullopt;
  // The baseline must reappear row for row from the top. With baseline A, B, a screen A, B, C
  // gives "C", but a scrolled screen B, C gives nothing and is left to the tail anchor step.
  if (cur.size() < base.size()) return std::nullopt;
  for (size_t i = 0; i < base.size(); ++i) {
    if (cur[i] != base[i]) return std::nullopt;
  }
  return JoinLines(cur, base.size(), cur.size());
}

bool IsStrongVisibleBoundaryLine(std::string_view line, std::string_view anchorText) {
  // The length is taken from anchorText, which may still carry its indentation, while the status
  // checks below use the trimmed row.
  if (CountUTF8Chars(anchorText) < kStrongBoundaryRunes) return false;
  std::string_view t = TrimUnicodeSpaceView(line);
  if (screen::IsTransientStatusLine(t) || screen::IsPromptStatusLine(t) || screen::IsCodexSuggestionLine(t) ||
      screen::IsCodexInteractionStatusLine(t)) {
    return false;
  }
  return !blankEchoText(line);
}

std::vector<IndexedVisibleAnchorLine> StableVisibleAnchorLines(std::string_view screenText, std::string_view input) {
  std::vector<std::string> lines = SplitVisibleLines(TrimVisibleText(screenText));
  // An empty skip range past the last row, so nothing is skipped unless the input's echo sits at
  // the active tail of the screen.
  size_t skipFrom = lines.size();
  size_t skipTo = lines.size();
  if (!IsBlank(input)) {
    std::vector<screen::InputAnchorSpan> spans = screen::InputAnchorSpans(lines, input);
    if (!spans.empty() && screen::InputAnchorAtActiveBaselineTail(lines, spans.back())) {
      skipFrom = spans.back().start;
      // The span's end row is inclusive, the skip range is not.
      skipTo = spans.back().end + 1;
    }
  }
  std::vector<IndexedVisibleAnchorLine> anchors;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i >= skipFrom && i < skipTo) continue;
    std::string text = rightTrimBlanks(lines[i]);
    if (text.empty() || !IsStrongVisibleBoundaryLine(lines[i], text) || screen::IsPureHorizontalRuleLine(lines[i])) {
      continue;
    }
    // The index counts rows of the trimmed screen text, so a caller must split the same trimmed
    // text to use it.
    anchors.push_back({i, std::move(text)});
  }
  return anchors;
}

// Keeps short or monotonous rows from serving as a landmark. "Tests passed: 12" and "Done" have 20
// characters and 10 different letters or digits and pass; two rows of eight "=" reach 16
// characters but no letter and fail.
bool TailAnchorSequenceTrusted(const std::vector<std::string>& run) {
  if (run.size() < 2) return false;
  size_t runes = 0;
  std::set<char32_t> distinct;
  for (const std::string& line : run) {
    for (size_t i = 0; i < line.size();) {
      UTF8Char r = DecodeUTF8Char(line, i);
      ++runes;
      if (r.Valid && isLetterOrDigit(r.Code)) {
        distinct.insert(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.Code))));
      }
      i += r.Size;
    }
  }
  const size_t least = run.size() == 2 ? kTrustedRunesTwoLines : kTrustedRunesMoreLines;
  return runes >= least && distinct.size() >= kTrustedDistinctLettersOrDigits;
}

// When the round's own output prints the run again, the rows found on the screen may be the new
// ones, and the text after them would lose part of the reply.
bool RoundReplyReemitsTailAnchor(std::string_view roundOutput, const std::vector<std::string>& run) {
  if (roundOutput.empty() || run.size() < 2) return false;
  std::string joined = JoinLines(run, 0, run.size());
  std::string compactRun = screen::CanonicalAnchorText(joined);
  if (compactRun.empty()) return false;
  return screen::CanonicalAnchorText(roundOutput).find(compactRun) != std::string::npos;
}

// Finds the end of the old screen inside the new one and returns what follows. It takes a run of
// stable rows from the baseline's tail, demands that the run occur once in the baseline and once
// on the current screen, and cuts after its last row. Any doubt on the way gives nullopt.
std::optional<std::string> VisibleTextAfterPreviousTailAnchorWithPolicy(
    std::string_view current, std::string_view baseline, std::string_view input, std::string_view roundOutput,
    size_t mostLines, const screen::NotifyTextAnchorPolicy& policy) {
  if (!policy.allowed || mostLines < 2) return std::nullopt;
  std::vector<IndexedVisibleAnchorLine> baseAnchors = StableVisibleAnchorLines(baseline, input);
  const size_t baseRows = SplitVisibleLines(TrimVisibleText(baseline)).size();
  const size_t tailFrom = baseRows > kBaselineTailLines ? baseRows - kBaselineTailLines : 0;
  std::vector<IndexedVisibleAnchorLine> tail;
  for (const auto& a : baseAnchors) {
    if (a.index >= tailFrom) tail.push_back(a);
  }
  // No input is passed, so an echo on the current screen is not skipped.
  std::vector<IndexedVisibleAnchorLine> curAnchors = StableVisibleAnchorLines(current, "");
  if (tail.size() < 2 || curAnchors.size() < 2) return std::nullopt;

  std::vector<std::string> run;
  // The longest run is tried first, and each one ends at the last tail anchor: for A, B, C, D and
  // mostLines 3, first B, C, D and then C, D. Stopping at 2 also keeps the unsigned counter from
  // wrapping.
  for (size_t n = std::min(tail.size(), mostLines); n >= 2; --n) {
    std::vector<std::string> candidate;
    for (size_t k = tail.size() - n; k < tail.size(); ++k) candidate.push_back(tail[k].text);
    // Counted over all baseline anchors and not just the tail, so a run repeated higher up is
    // refused.
    if (TailAnchorSequenceTrusted(candidate) && normalizedSequenceStarts(baseAnchors, candidate).size() == 1) {
      run = std::move(candidate);
      break;
    }
  }
  if (run.empty()) return std::nullopt;
  std::vector<size_t> starts = normalizedSequenceStarts(curAnchors, run);
  if (starts.size() != 1) return std::nullopt;
  const size_t start = starts[0];
  if (policy.identity) {
    // The run is the end of tail, so a run of 3 in a tail of 5 begins at 2.
    const size_t baseStart = tail.size() - run.size();
    for (size_t j = 0; j < run.size(); ++j) {
      if (!screen::SameGuardRelativeLine(policy, static_cast<int>(tail[baseStart + j].index),
                                         static_cast<int>(curAnchors[start + j].index))) {
        return std::nullopt;
      }
    }
    if (RoundReplyReemitsTailAnchor(roundOutput, run)) return std::nullopt;
  }
  std::vector<std::string> lines = SplitVisibleLines(TrimVisibleText(current));
  // Anchors leave out some rows, so the cut uses the row index kept with the anchor and not its
  // place in the list.
  const size_t after = curAnchors[start + run.size() - 1].index + 1;
  return DropLeadingTailInputEcho(JoinLines(lines, after, lines.size()), input);
}

std::string DropLeadingTailInputEcho(std::string_view text, std::string_view input) {
  if (IsBlank(text) || IsBlank(input)) return std::string(text);
  std::vector<std::string> lines = SplitVisibleLines(text);
  size_t k = 0;
  while (k < lines.size() && isPassedOverRow(TrimUnicodeSpaceView(lines[k]))) ++k;
  // Only passed-over rows means there is no echo to remove. The text also stays as it is when the
  // first other row does not begin the input.
  if (k == lines.size()) return std::string(text);
  std::optional<size_t> end = screen::InputAnchorEndLine(lines, k, input);
  if (!end) return std::string(text);
  std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
  // Removes rows k to *end inclusive and keeps the rows passed over before them: with k 1 and *end
  // 2, row 0 and the rows from 3 on remain.
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(*end) + 1, lines.end());
  return JoinLines(kept, 0, kept.size());
}

// ----- readiness -----

bool NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(const SelectionInputs& in) {
  std::optional<std::string> body = SelectNotifyBodyWithWindowAnchorPolicy(in);
  if (!body || IsBlank(*body)) return true;
  const std::string trimmed = TrimVisibleText(*body);
  const std::string last = TrimUnicodeSpace(in.lastInput);
  // A window text can begin at an earlier input, so it is incomplete until the last input shows in
  // it too.
  if (!IsBlank(in.windowInput) && !last.empty() && !screen::ContainsInputEchoLine(trimmed, last)) return true;
  return !screen::HasReplyLine(trimmed, last);
}

bool NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(const SelectionInputs& in) {
  const std::string window = TrimUnicodeSpace(in.windowInput);
  const std::string last = TrimUnicodeSpace(in.lastInput);
  // Unlike the body selection, this does not fall back to the last input when the window's input
  // finds nothing; that alone asks for the delay.
  std::optional<std::string> text =
      !window.empty() ? CurrentWindowVisibleText(in.visible, in.base, in.roundOutput, window, in.anchor)
                      : CurrentRoundVisibleText(in.visible, in.base, in.roundOutput, last, in.anchor);
  if (!text || IsBlank(*text)) return true;
  const std::string trimmed = TrimVisibleText(*text);
  if (!window.empty() && !last.empty() && !screen::ContainsInputEchoLine(trimmed, last)) return true;
  if (screen::ContainsTransientStatusLine(trimmed)) return true;
  for (const std::string& line : SplitVisibleLines(trimmed)) {
    std::string_view t = TrimUnicodeSpaceView(line);
    if (screen::IsPromptStatusLine(t)) return true;
    // A suggestion row may be the user's own input echoed, which is no reason to wait.
    if (screen::IsCodexSuggestionLine(t) && !screen::IsInputEchoLine(t, last)) return true;
  }
  return false;
}

// ----- regression guard -----

std::string NormalizedNotifyContentForRegression(std::string_view text) {
  std::vector<std::string> kept;
  for (const std::string& line : SplitVisibleLines(text)) {
    std::string_view t = TrimUnicodeSpaceView(line);
    if (t.empty() || screen::IsTransientStatusLine(t) || screen::IsPromptStatusLine(t) || blankEchoText(t)) continue;
    kept.emplace_back(t);
  }
  return screen::CollapseWhiteSpace(JoinLines(kept, 0, kept.size()));
}

bool ShouldPreservePreviousNotifyContent(std::string_view previous, std::string_view candidate) {
  std::string_view p = TrimUnicodeSpaceView(previous);
  std::string_view c = TrimUnicodeSpaceView(candidate);
  // The running placeholder is no content: as the previous text it may be replaced, and as the
  // candidate it may replace.
  if (p.empty() || c.empty() || p == kCardRunningText || c == kCardRunningText) return false;
  const std::string np = NormalizedNotifyContentForRegression(p);
  const std::string nc = NormalizedNotifyContentForRegression(c);
  if (np.empty()) return false;
  // A candidate with nothing but status rows or empty prompts does not replace real content.
  if (nc.empty()) return true;
  const size_t P = CountUTF8Chars(np);
  const size_t C = CountUTF8Chars(nc);
  if (C >= P) return false;
  // A candidate that is just the start of the previous text counts as a loss from 5 percent on:
  // with P 200, C 190 keeps the previous text and C 191 replaces it.
  if (np.starts_with(nc)) return C * 100 <= P * 95;
  const size_t L = commonPrefixRunes(np, nc);
  // Otherwise both must share a long beginning and the candidate must be clearly shorter. With P
  // 200 and C 150, L 120 keeps the previous text (12000 against 12000, and 15000 within 17000),
  // while L 119 lets the candidate through as a different reply.
  return L >= 80 && L * 100 >= C * 80 && C * 100 <= P * 85;
}

}  // namespace kivo::cards
