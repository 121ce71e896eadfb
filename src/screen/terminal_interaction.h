#pragma once
// A menu recognised on a session's screen, as it travels to a card and back:
// its options carry the exact keystrokes that choose them. Also the agent's
// context (directory, model, reasoning level) read off the screen.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::screen {

inline constexpr std::string_view kArrowUp = "\x1b[A";
inline constexpr std::string_view kArrowDown = "\x1b[B";
inline constexpr std::string_view kArrowRight = "\x1b[C";
inline constexpr std::string_view kArrowLeft = "\x1b[D";
inline constexpr std::string_view kEscapeKey = "\x1b";

inline constexpr std::string_view kInteractionCodexModel = "codex_model";
inline constexpr std::string_view kInteractionCodexReasoning = "codex_reasoning";
inline constexpr std::string_view kInteractionCodexResume = "codex_resume";
inline constexpr std::string_view kInteractionTerminalMenu = "terminal_menu";

struct TerminalInteractionOption {
  std::string ID;  // "opt_<n>" (1-based) or a fixed navigation id
  std::string Label;
  std::string Description;
  std::string Input;  // keystrokes that choose the option
  bool SubmitWithEnter = false;
  bool Current = false;
  bool Default = false;
};

struct TerminalInteraction {
  std::string ID;  // "ti_" and 20 lower-case hexadecimal digits
  std::string Kind;
  std::string Title;        // e-mail addresses redacted
  std::string Fingerprint;  // 32 hexadecimal digits of the menu's content
  int64_t NotifyVersion = 0;
  int64_t SnapshotVersion = 0;
  std::string MessageID;  // the card that offers it; empty until bound
  std::vector<TerminalInteractionOption> Options;
};

struct TerminalAgentContext {
  std::string Directory;
  std::string Model;
  std::string Reasoning;  // "Low", "Medium", "High", "Max", "Ultra", "Minimal", "Extra high" or ""
};

// Identifies a menu's content independent of session and versions: the same
// menu seen again has the same fingerprint, a moved cursor or another option
// list another one. title is the unredacted title.
std::string TerminalInteractionFingerprint(std::string_view kind, std::string_view title,
                                           const std::vector<TerminalInteractionOption>& options);

}  // namespace kivo::screen
