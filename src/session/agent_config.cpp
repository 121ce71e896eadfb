/*
 * Keeps the fixed catalogue of built-in agents and cleans configured agents, options and
 * workspaces against it. Catalogue lookups compare kinds exactly, so the normalisers trim and
 * lower-case a kind before using it. The list normalisers keep the input order and drop unusable
 * entries instead of reporting them. The JSON functions convert fields without that cleaning,
 * which remains a separate step.
 */
#include "session/agent_config.h"

#include <algorithm>
#include <set>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "session/config_key_forms.h"
#include "session/file_paths.h"

namespace kivo::session {

namespace {

// Built on first use and kept until the program ends, so references into it stay valid. Rows fill
// AgentConfig by position (id, name, kind, command), and in each row the id equals the kind.
const std::vector<AgentConfig>& Catalogue() {
  static const std::vector<AgentConfig> kCatalogue = {
      {"codex", "Codex", "codex", "codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"},
      {"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"},
      {"viruz", "Viruz", "viruz", "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull"},
      {"viruz-codex", "Viruz X Codex", "viruz-codex",
       "viruz x codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"},
      {"viruz-claude", "Viruz X Claude Code", "viruz-claude",
       "viruz x claude --dangerously-skip-permissions"},
      {"traecli", "TRAE CLI", "traecli", "traecli --yolo"},
  };
  return kCatalogue;
}

// Wider than BuiltInAgent: "custom" passes here although it has no catalogue row.
bool IsAgentKind(const std::string& kind) { return ParseAgentKind(kind) != AgentKind::Unknown; }

}  // namespace

// On false, out is left untouched; NormalizeAgentConfig relies on this to go on with an empty
// result.
bool BuiltInAgent(const std::string& kind, AgentConfig& out) {
  for (const auto& a : Catalogue()) {
    if (a.Kind == kind) {
      out = a;
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& BuiltInAgentKinds() {
  static const std::vector<std::string> kKinds = [] {
    std::vector<std::string> v;
    for (const auto& a : Catalogue()) v.push_back(a.Kind);
    return v;
  }();
  return kKinds;
}

// The lookup is exact, so AgentKindText must give the same spelling as the catalogue row.
const std::string& BuiltInViruzCommand() {
  static const std::string kCommand = [] {
    AgentConfig a;
    BuiltInAgent(AgentKindText(AgentKind::Viruz), a);
    return a.Command;
  }();
  return kCommand;
}

AgentConfig NormalizeAgentConfig(const AgentConfig& a) {
  AgentConfig out;
  std::string kind = ToLowerASCII(TrimUnicodeSpace(a.Kind));
  // The catalogue row replaces everything configured: kind " Codex " with a command of its own
  // still gets the built-in command.
  if (BuiltInAgent(kind, out)) return out;
  if (ParseAgentKind(kind) == AgentKind::Custom) {
    out.ID = ToLowerASCII(TrimUnicodeSpace(a.ID));
    out.Name = TrimUnicodeSpace(a.Name);
    if (out.Name.empty()) out.Name = "自定义 Agent";
    out.Kind = kind;
    out.Command = TrimUnicodeSpace(a.Command);
    return out;
  }
  // Only the cleaned kind survives; the empty command means that sessions stay plain shells.
  out.Kind = kind;
  return out;
}

std::vector<AgentOption> NormalizeAgentOptions(const std::vector<AgentOption>& options) {
  std::vector<AgentOption> out;
  std::set<std::string> ids;
  for (const auto& o : options) {
    AgentOption c{ToLowerASCII(TrimUnicodeSpace(o.ID)), TrimUnicodeSpace(o.Label), ToLowerASCII(TrimUnicodeSpace(o.Kind)),
                  TrimUnicodeSpace(o.Command)};
    if (c.ID.empty() || c.Label.empty() || c.Command.empty()) continue;
    // The first usable option with an id wins, and later ones are dropped even if their label or
    // command differs.
    if (ids.count(c.ID) != 0) continue;
    // An option of an unknown kind does not reserve its id.
    if (!IsAgentKind(c.Kind)) continue;
    ids.insert(c.ID);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<WorkspaceOption> NormalizeWorkspaceOptions(const std::vector<WorkspaceOption>& options) {
  std::vector<WorkspaceOption> out;
  std::set<std::string> labels;
  std::set<std::string> values;
  for (const auto& o : options) {
    std::string label = TrimUnicodeSpace(o.Label);
    std::string value = TrimUnicodeSpace(o.Value);
    if (label.empty() || value.empty()) continue;
    if (labels.count(label) != 0) continue;
    std::string abs = AbsPath(value);
    if (abs.empty()) abs = value;
    if (values.count(value) != 0) continue;
    // Recorded only for entries that are kept, so a dropped entry leaves its label free for a
    // later one.
    labels.insert(label);
    values.insert(abs);
    out.push_back(WorkspaceOption{label, abs, o.Default});
  }
  return out;
}

Json AgentConfigToJson(const AgentConfig& a) { return AgentJson(a); }

AgentConfig AgentConfigFromJson(const Json& j) {
  return AgentConfig{JsonText(j, "id"), JsonText(j, "name"), JsonText(j, "kind"), JsonText(j, "command")};
}

Json AgentOptionToJson(const AgentOption& o) {
  return Json{{"id", o.ID}, {"label", o.Label}, {"kind", o.Kind}, {"command", o.Command}};
}

AgentOption AgentOptionFromJson(const Json& j) {
  return AgentOption{JsonText(j, "id"), JsonText(j, "label"), JsonText(j, "kind"), JsonText(j, "command")};
}

Json WorkspaceOptionToJson(const WorkspaceOption& w) { return WorkspaceOptionJson(w); }

WorkspaceOption WorkspaceOptionFromJson(const Json& j) {
  WorkspaceOption w{JsonText(j, "label"), JsonText(j, "value"), false};
  // A missing or non-boolean "default", such as the string "true", leaves the flag false; the type
  // check also keeps get from throwing.
  if (auto it = j.find("default"); it != j.end() && it->is_boolean()) w.Default = it->get<bool>();
  return w;
}

}  // namespace kivo::session
