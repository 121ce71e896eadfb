#pragma once
// The Codex CLI's own pickers: model, reasoning level and resume. They are
// offered on a card only when the round's input opened them, so a picker left
// over from an earlier round is not mistaken for this round's question.

#include <cstdint>
#include <optional>
#include <string_view>

#include "screen/terminal_interaction.h"

namespace kivo::screen {

// "/model" (a full-width solidus counts as "/") or "/model <args>".
bool IsCodexModelInteractionInput(std::string_view input);
// "/resume" or "/resume <args>", any case.
bool IsCodexResumeInteractionInput(std::string_view input);
// A model input, or a row number 1 to 20 typed into the model picker, which
// opens the reasoning picker.
bool IsCodexReasoningInteractionInput(std::string_view input);

// The Codex picker in body (the round's reply, or a whole screen) that input
// opened, or nullopt. idKey is the session id ("" in look-ups that need no id);
// the id depends on it, the notify version and the menu's content.
std::optional<TerminalInteraction> DetectCodexTerminalInteraction(std::string_view body, std::string_view idKey,
                                                                  std::string_view input, int64_t notifyVersion,
                                                                  int64_t snapshotVersion);

}  // namespace kivo::screen
