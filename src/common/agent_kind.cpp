/*
 * Maps agent kinds to text and back through one table, and derives kinds from program names and
 * arguments by fixed comparisons. Matching is exact and case-sensitive, and input that fits
 * nothing gives Unknown.
 */
#include "common/agent_kind.h"

#include <array>
#include <utility>

namespace kivo {

namespace {

// Both directions scan this table, so kinds and texts must stay unique. Unknown has no row, which
// is why its text is empty.
constexpr std::array<std::pair<AgentKind, std::string_view>, 7> kAgentKindTexts = {{
    {AgentKind::Codex, "codex"},
    {AgentKind::Claude, "claude"},
    {AgentKind::Viruz, "viruz"},
    {AgentKind::ViruzCodex, "viruz-codex"},
    {AgentKind::ViruzClaude, "viruz-claude"},
    {AgentKind::Traecli, "traecli"},
    {AgentKind::Custom, "custom"},
}};

}  // namespace

AgentKind ParseAgentKind(std::string_view text) {
  for (const auto& [kind, name] : kAgentKindTexts) {
    if (name == text) return kind;
  }
  return AgentKind::Unknown;
}

AgentKind ParseAgentKindOrFormerName(std::string_view text) {
  // Former names are read but not written back: "aiden" becomes Viruz, whose text is "viruz".
  if (text == "aiden") return AgentKind::Viruz;
  if (text == "aiden-codex") return AgentKind::ViruzCodex;
  if (text == "aiden-claude") return AgentKind::ViruzClaude;
  return ParseAgentKind(text);
}

std::string AgentKindText(AgentKind kind) {
  for (const auto& [k, name] : kAgentKindTexts) {
    if (k == kind) return std::string(name);
  }
  return {};
}

bool IsViruzProgramName(std::string_view base) { return base == "viruz" || base == "aiden"; }

AgentKind ViruzSubAgent(std::string_view base, std::span<const std::string> args) {
  // The size test must precede the reads of args[0] and args[1]. Words after the second are
  // ignored.
  if (!IsViruzProgramName(base) || args.size() < 2 || args[0] != "x") return AgentKind::Unknown;
  if (args[1] == "codex") return AgentKind::Codex;
  if (args[1] == "claude") return AgentKind::Claude;
  return AgentKind::Unknown;
}

AgentKind AgentKindOfProgram(std::string_view base) {
  if (IsViruzProgramName(base)) return AgentKind::Viruz;
  if (base == "codex") return AgentKind::Codex;
  if (base == "traecli" || base == "traex") return AgentKind::Traecli;
  if (base == "claude" || base == "claude-code") return AgentKind::Claude;
  return AgentKind::Unknown;
}

bool InCodexFamily(AgentKind kind) { return kind == AgentKind::Codex || kind == AgentKind::Traecli; }

bool InClaudeFamily(AgentKind kind) { return kind == AgentKind::Claude || kind == AgentKind::Viruz; }

// ViruzCodex and ViruzClaude are in neither family, so this is false for them.
bool ReportsTurns(AgentKind kind) { return InCodexFamily(kind) || InClaudeFamily(kind); }

}  // namespace kivo
