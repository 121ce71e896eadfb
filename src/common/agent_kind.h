#pragma once
// The kinds of agent a session can run. Configuration, requests and stored
// records carry a kind as text ("codex", "viruz-claude", ...); the text is read
// here once and written back from here, so the rest of the service compares
// kinds, never texts.

#include <span>
#include <string>
#include <string_view>

namespace kivo {

enum class AgentKind { Unknown, Codex, Claude, Viruz, ViruzCodex, ViruzClaude, Traecli, Custom };

// The kind the text names exactly as written; Unknown for any other text (the
// empty text, other case or surrounding space included).
AgentKind ParseAgentKind(std::string_view text);
// The same, with the agent's former names ("aiden", "aiden-codex",
// "aiden-claude") read as their Viruz kinds.
AgentKind ParseAgentKindOrFormerName(std::string_view text);
// The kind's text; "" for Unknown.
std::string AgentKindText(AgentKind kind);

// The agent a program's base name (lower case, without ".exe") runs:
// "claude-code" is Claude, "traex" Traecli, "aiden" Viruz; Unknown for any
// other program (the Viruz programs' "x codex" and "x claude" forms are
// ViruzSubAgent's to read).
AgentKind AgentKindOfProgram(std::string_view base);
// Whether the name is the Viruz program or its former name "aiden".
bool IsViruzProgramName(std::string_view base);
// The agent a Viruz program runs in its "x" form: Codex for "viruz x codex",
// Claude for "viruz x claude" (the former name "aiden" too). base is the
// program's base name as for AgentKindOfProgram, args the words after the
// program, compared as written; Unknown for any other program or words.
AgentKind ViruzSubAgent(std::string_view base, std::span<const std::string> args);

// Codex and TRAE CLI share their screens, menus and turn reports.
bool InCodexFamily(AgentKind kind);
// Claude Code and Viruz share their screens, resume forms and turn reports.
bool InClaudeFamily(AgentKind kind);
// The kinds whose turns the hooks report: both families.
bool ReportsTurns(AgentKind kind);

}  // namespace kivo
