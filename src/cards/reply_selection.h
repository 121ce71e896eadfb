#pragma once
// Picking the round's reply out of the visible screen: the text below the echo
// of the round's input, or below the part of the screen the round started
// from; whether a screen is final enough to be sent; a guard that keeps a card
// from falling back to a shorter text; and the shaping of the result for a
// chat. All pure: every function takes the screens and inputs it reads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cards/card_engine.h"

namespace kivo::cards {

// What every picker reads: the screen now, the round's baseline screen, the
// round's raw output, the last input, the card window's input, the policy.
using SelectionInputs = RoundScreen;

inline constexpr size_t kTailAnchorMostLines = 5;
inline constexpr size_t kBaselineTailLines = 32;
inline constexpr size_t kStartupFallbackLines = 30;

// ----- card texts -----

// The card text of the round: the raw body for "/c"; else the selected body
// without footer and status rows, drop-line rules applied, redacted, truncated.
std::string PickNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in);
// A manual refresh: the text from the newest composer echo of the last input.
std::string PickManualRefreshNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in);
// The body trimmed, else the whole screen trimmed; no drop-line rules and no
// truncation, but e-mail addresses are redacted, as in every text for a chat.
std::string PickRawNotifyContentWithWindowAnchorPolicy(const SelectionInputs& in);

// The agent hook's last message shaped for a card ("" when nothing remains).
std::string PickLarkNotifyHookAssistantContent(std::string_view message);
// The screen's last rows (the fallback tail setting) shaped for a card.
std::string PickLarkNotifyFallbackTailContent(std::string_view screen);
std::string PickLarkManualRefreshFallbackTailContent(std::string_view screen);
// A starting agent's screen: its last 30 rows, or the start-up placeholder
// when the screen shows the shell's set-up assignments.
std::string PickLarkStartupFallbackContent(std::string_view screen);

// ----- the body -----

// The window text (several rounds on one card), else the round text; nullopt
// when neither finds a non-blank body.
std::optional<std::string> SelectNotifyBodyWithWindowAnchorPolicy(const SelectionInputs& in);

// The text of the round on the screen: below the input's echo; the Codex
// picker the input opened; the rows added below an unchanged baseline; the rows
// below the baseline's last anchor rows. nullopt: nothing found; "" found
// empty (the reply has not appeared yet).
std::optional<std::string> CurrentRoundVisibleText(std::string_view current, std::string_view baseline,
                                                   std::string_view roundOutput, std::string_view input,
                                                   const screen::NotifyTextAnchorPolicy& policy);
// The same for a window input; a step that finds only blank text moves on.
std::optional<std::string> CurrentWindowVisibleText(std::string_view current, std::string_view baseline,
                                                    std::string_view roundOutput, std::string_view windowInput,
                                                    const screen::NotifyTextAnchorPolicy& policy);

// From the newest composer echo of input (included) to the end, trimmed.
std::string VisibleTextFromSubmittedInputStart(std::string_view screen, std::string_view input);
// The rows below the baseline when the screen starts with exactly the
// baseline's rows; nullopt otherwise.
std::optional<std::string> VisibleTextChangedSincePrevious(std::string_view current, std::string_view baseline);

struct IndexedVisibleAnchorLine {
  size_t index;
  std::string text;
};
// Rows of the trimmed screen that can anchor: strong boundary rows, not rules,
// without the input's echo while nothing follows it.
std::vector<IndexedVisibleAnchorLine> StableVisibleAnchorLines(std::string_view screen, std::string_view input);
// At least 4 runes, no status, footer, suggestion or hint row, no bare prompt.
bool IsStrongVisibleBoundaryLine(std::string_view line, std::string_view anchorText);
// Long and varied enough to be found only where it was: 2 rows of 16 runes or
// more rows of 20 in all, with 8 distinct letters or digits.
bool TailAnchorSequenceTrusted(const std::vector<std::string>& run);
// The round's own output printed the run again, so its place proves nothing.
bool RoundReplyReemitsTailAnchor(std::string_view roundOutput, const std::vector<std::string>& run);
// The rows below the last rows of the baseline found once on both screens;
// nullopt when no such run is found.
std::optional<std::string> VisibleTextAfterPreviousTailAnchorWithPolicy(
    std::string_view current, std::string_view baseline, std::string_view input, std::string_view roundOutput,
    size_t mostLines, const screen::NotifyTextAnchorPolicy& policy);
// The text without a leading echo of the input (after status and rule rows).
std::string DropLeadingTailInputEcho(std::string_view text, std::string_view input);

// ----- readiness -----

// The engine should wait for another snapshot: no body, no echo of the last
// input in a window's body, or no reply row yet.
bool NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(const SelectionInputs& in);
// The longer silence applies: no text, no echo, a spinner, a footer or a
// suggestion still on screen.
bool NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(const SelectionInputs& in);

// ----- regression guard -----

// The card keeps its previous text when the candidate is a clearly shorter
// version of it (a screen caught mid-redraw).
bool ShouldPreservePreviousNotifyContent(std::string_view previous, std::string_view candidate);
// The rows that carry content, joined, white space collapsed.
std::string NormalizedNotifyContentForRegression(std::string_view text);

}  // namespace kivo::cards
