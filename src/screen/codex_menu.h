#pragma once
// The Codex CLI's own pickers: model, reasoning level and resume. They are
// offered on a card only when the round's input opened them, so a picker left
// over from an earlier round is not mistaken for this round's question.

#include <cstdint>
#include <optional>
#include <string>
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

// A reasoning picker counts only when the round started from the model picker
// (base is the screen the round started from); every other picker counts.
bool CodexReasoningPickerAllowed(const TerminalInteraction& menu, std::string_view base);

// For reply selection, all without id or versions:
// the picker that input opened, from its title row to the screen's end
// (trimmed), or "" when there is none (or a reasoning picker not allowed);
std::string CodexTerminalInteractionVisibleBlock(std::string_view screen, std::string_view base,
                                                 std::string_view input);
// the screen shows a picker for input that base does not show, or shows
// another kind or content of;
bool CodexTerminalInteractionChangedSinceBaseline(std::string_view screen, std::string_view base,
                                                  std::string_view input);
// the screen shows a whole picker that input did not open (a reasoning picker
// also when the round did not start from the model picker): the screen is the
// agent's question, not this round's reply.
bool CodexTerminalInteractionContextRejected(std::string_view screen, std::string_view base,
                                             std::string_view input);

}  // namespace kivo::screen
