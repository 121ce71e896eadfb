#pragma once
// The kinds of agent a session can run. Configuration, requests and stored
// records carry a kind as text ("codex", "viruz-claude", ...); the text is read
// here once and written back from here, so the rest of the service compares
// kinds, never texts.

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
// other program (the Viruz programs' "x codex" and "x claude" forms are the
// caller's to read).
AgentKind AgentKindOfProgram(std::string_view base);
// Whether the name is the Viruz program or its former name "aiden".
bool IsViruzProgramName(std::string_view base);

// Codex and TRAE CLI share their screens, menus and turn reports.
bool InCodexFamily(AgentKind kind);
// Claude Code and Viruz share their screens, resume forms and turn reports.
bool InClaudeFamily(AgentKind kind);
// The kinds whose turns the hooks report: both families.
bool ReportsTurns(AgentKind kind);

}  // namespace kivo
