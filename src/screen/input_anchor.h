#pragma once
// Finding the round's input again on the screen: the row or rows on which the
// terminal echoed it (its anchor), alone or guided by the screen the round
// started from, and the text below it, which is the reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/anchor_policy.h"

namespace kivo::screen {

// First and last row (inclusive) of an echo.
struct InputAnchorSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const InputAnchorSpan&) const = default;
};

// Inputs longer than this many runes may show cut to their first runes.
inline constexpr size_t kLongInputRunes = 30;

// The row, without leading blanks, is "> " and the input (word form).
bool IsStructuredInputAnchorLine(std::string_view line, std::string_view input);
// The row's echo text equals the input in word form.
bool IsInputEchoLine(std::string_view line, std::string_view input);

// Where an echo that starts on row i and wrapped over the following rows
// ends (blank rows passed over); nullopt when row i's echo is already whole or
// the rows stop matching. The Submitted form starts from a composer prompt.
std::optional<size_t> WrappedInputEchoEndAt(const std::vector<std::string>& lines, size_t i,
                                            std::string_view input);
std::optional<size_t> WrappedSubmittedInputEndAt(const std::vector<std::string>& lines, size_t i,
                                                 std::string_view input);
// The last row of an echo of the input that starts on row i: a whole echo, a
// wrapped one, or, for a long input, its first 30 runes.
std::optional<size_t> InputAnchorEndLine(const std::vector<std::string>& lines, size_t i, std::string_view input);
// Every echo of the input in screen order, not overlapping.
std::vector<InputAnchorSpan> InputAnchorSpans(const std::vector<std::string>& lines, std::string_view input);
// The lowest composer prompt that echoes the input (whole, wrapped, or cut).
std::optional<InputAnchorSpan> NewestSubmittedInputAnchorSpan(const std::vector<std::string>& lines,
                                                              std::string_view input);
// The round's echo: the newest composer echo, else a plain echo that the
// baseline did not show yet, chosen by position (continuity) or by count.
std::optional<InputAnchorSpan> NewestInputAnchorSpanWithPolicy(const std::vector<std::string>& lines,
                                                               const std::vector<std::string>& baseline,
                                                               std::string_view input,
                                                               const NotifyTextAnchorPolicy& policy);
// Nothing of a reply follows the span: only blank, status, footer, suggestion
// and rule rows.
bool InputAnchorAtActiveBaselineTail(const std::vector<std::string>& lines, const InputAnchorSpan& span);
// Some row of the text starts an echo of the input (false for a blank input).
bool ContainsInputEchoLine(std::string_view text, std::string_view input);

// The text below the round's echo, trimmed; "" when there is no echo.
std::string VisibleTextFromLastInputWithPolicy(std::string_view text, std::string_view baseline,
                                               std::string_view input, const NotifyTextAnchorPolicy& policy);
// The body trimmed of blank edge rows; a Codex reply block indented like the
// echo row loses that indentation on every row that has it.
std::string TrimAnchoredResponseBody(std::string_view body, std::string_view indent);
// The spaces and tabs that start the row.
std::string LeadingHorizontalWhitespace(std::string_view line);

// Whether a reply row follows the (last) echo of the input: a row that is no
// echo, status, footer or suggestion, or a bare shell prompt after the
// command's echo. A blank input always has one.
bool HasReplyLine(std::string_view text, std::string_view input);

}  // namespace kivo::screen
