/*
 * Keeps the configured agent list, the default agent and the three legacy agent fields consistent
 * with each other. Ids are compared in the form CanonicalAgentID gives them, and entries pass
 * through CleanAgent both when an old file is migrated and when a settings change is checked. The
 * migration silently drops entries it cannot use, while the validation stops at the first one with
 * a message. The legacy fields are input to the migration and are then rewritten from the default
 * agent, so they have to be read first.
 */
#include "app/config_agents.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "session/agent_config.h"

namespace kivo::app {
namespace {

bool IsBuiltinKind(std::string_view kind) { return BuiltinAgent(kind).has_value(); }

// The agents' ids are brought to canonical form here, but id has to be in that form already.
bool HasID(const std::vector<AgentConfig>& agents, const std::string& id) {
  return std::any_of(agents.begin(), agents.end(),
                     [&](const AgentConfig& a) { return CanonicalAgentID(a.ID) == id; });
}

// The entry as every later step sees it: trimmed, ids and kinds in lower case, the
// earlier viruz names replaced, a built-in id with the built-in values.
AgentConfig CleanAgent(const AgentConfig& a) {
  AgentConfig c{CanonicalAgentID(a.ID), TrimUnicodeSpace(a.Name), CanonicalAgentID(a.Kind),
                TrimUnicodeSpace(a.Command)};
  // A built-in id replaces the whole entry, so an edited name or command stored under "codex" is
  // lost in favour of the catalogue's.
  if (auto builtin = BuiltinAgent(c.ID)) return *builtin;
  return c;
}

}  // namespace

const std::vector<AgentConfig>& BuiltinAgents() {
  // The catalogue itself lives with the session runtime, which starts these agents.
  static const std::vector<AgentConfig> agents = [] {
    std::vector<AgentConfig> out;
    for (const std::string& kind : session::BuiltInAgentKinds()) {
      session::AgentConfig a;
      if (session::BuiltInAgent(kind, a)) out.push_back({a.ID, a.Name, a.Kind, a.Command});
    }
    return out;
  }();
  return agents;
}

// Compares exactly; callers with text from a file or a user pass it through CanonicalAgentID
// first.
std::optional<AgentConfig> BuiltinAgent(std::string_view id) {
  for (const auto& a : BuiltinAgents()) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

bool IsAgentKind(std::string_view kind) { return ParseAgentKind(kind) == AgentKind::Custom || IsBuiltinKind(kind); }

std::string CanonicalAgentID(std::string_view id) {
  // Text that names no known kind, such as the id of a further custom agent, comes back trimmed
  // and in lower case: " My-Agent " becomes "my-agent".
  std::string s = ToLowerASCII(TrimUnicodeSpace(id));
  // The built-in ids are the kinds' texts; the former Viruz names become the current ones.
  if (AgentKind kind = ParseAgentKindOrFormerName(s); kind != AgentKind::Unknown) return AgentKindText(kind);
  return s;
}

AgentConfig AgentConfigByID(const std::vector<AgentConfig>& agents, std::string_view id) {
  const std::string want = CanonicalAgentID(id);
  for (const auto& a : agents) {
    if (CanonicalAgentID(a.ID) == want) return a;
  }
  return {};
}

// A default id that matches no agent clears all three fields, which lets AutoSelectFirstUseAgent
// choose one afterwards.
void SyncLegacyDefaultAgent(Config& cfg) {
  AgentConfig a = AgentConfigByID(cfg.Agents, cfg.DefaultAgentID);
  cfg.AgentName = a.Name;
  cfg.AgentKind = a.Kind;
  cfg.AgentCommand = a.Command;
}

bool MigrateAgentDefinitions(Config& cfg) {
  // Copies of the five fields this function may change; comparing them at the end tells the caller
  // whether the file needs saving.
  const auto before = std::make_tuple(cfg.Agents, cfg.DefaultAgentID, cfg.AgentName, cfg.AgentKind,
                                      cfg.AgentCommand);
  std::vector<AgentConfig> agents = cfg.Agents;
  const std::string legacy_kind = CanonicalAgentID(cfg.AgentKind);
  const std::string legacy_command = TrimUnicodeSpace(cfg.AgentCommand);

  // A file from before the agent list kept its one custom command in the legacy fields.
  std::string custom_id = kAgentKindCustom;
  bool custom_found = false;
  for (const auto& a : agents) {
    // An agent with the legacy command means the command is already in the list, so nothing is
    // added and that agent's id can become the default.
    if (ParseAgentKind(ToLowerASCII(a.Kind)) == AgentKind::Custom && TrimUnicodeSpace(a.Command) == legacy_command) {
      custom_id = CanonicalAgentID(a.ID);
      custom_found = true;
      break;
    }
  }
  if (ParseAgentKind(legacy_kind) == AgentKind::Custom && !legacy_command.empty() && !custom_found) {
    auto first_custom = std::find_if(agents.begin(), agents.end(), [](const AgentConfig& a) {
      return ParseAgentKind(CanonicalAgentID(a.ID)) == AgentKind::Custom;
    });
    // An entry with id "custom" and a command of its own keeps the id, and the legacy command is
    // not added. One without a command does not block it: the cleaning below drops that entry
    // before it claims the id, and the appended one takes its place. The appended agent needs a
    // name to survive the cleaning, which NormalizeFileValues has filled in for a loaded file.
    if (first_custom == agents.end() || TrimUnicodeSpace(first_custom->Command).empty()) {
      agents.push_back({kAgentKindCustom, TrimUnicodeSpace(cfg.AgentName), kAgentKindCustom, legacy_command});
    }
  }

  const struct {
    const char* id;
    size_t place;  // 0-based; past the end means the end
  } inserts[] = {{kAgentKindCodex, 0},      {kAgentKindClaude, 1},      {kAgentKindViruz, 2},
                 {kAgentKindViruzCodex, 3}, {kAgentKindViruzClaude, 4}, {kAgentKindTraecli, SIZE_MAX}};
  // The places ascend, so a later insertion does not shift an earlier one. A list holding one
  // custom agent gets five entries in front of it at 0 to 4, then traecli after it at 6. The
  // dereference relies on the session runtime's catalogue having every id of this table.
  for (const auto& ins : inserts) {
    if (HasID(agents, ins.id)) continue;
    size_t at = std::min(ins.place, agents.size());
    agents.insert(agents.begin() + static_cast<std::ptrdiff_t>(at), *BuiltinAgent(ins.id));
  }

  std::vector<AgentConfig> cleaned;
  std::set<std::string> taken;
  for (const auto& a : agents) {
    AgentConfig c = CleanAgent(a);
    // The first usable entry with an id wins. An id is marked as taken only when its entry is
    // kept, so a broken entry does not shut out a good one after it.
    if (c.ID.empty() || taken.count(c.ID) || c.Name.empty() || c.Command.empty() || !IsAgentKind(c.Kind)) {
      continue;
    }
    taken.insert(c.ID);
    cleaned.push_back(std::move(c));
  }
  cfg.Agents = std::move(cleaned);

  cfg.DefaultAgentID = CanonicalAgentID(cfg.DefaultAgentID);
  // Only an empty default is filled in. For a built-in agent the kind serves as the id; a custom
  // one needs the id found above.
  if (cfg.DefaultAgentID.empty()) {
    if (IsBuiltinKind(legacy_kind)) {
      cfg.DefaultAgentID = legacy_kind;
    } else if (ParseAgentKind(legacy_kind) == AgentKind::Custom) {
      cfg.DefaultAgentID = custom_id;
    }
  }
  SyncLegacyDefaultAgent(cfg);

  return before != std::make_tuple(cfg.Agents, cfg.DefaultAgentID, cfg.AgentName, cfg.AgentKind,
                                   cfg.AgentCommand);
}

bool AutoSelectFirstUseAgent(const std::vector<AgentOption>& detected, Config& cfg) {
  // Kind and command must both be present to count as a chosen agent; with either one blank the
  // detection result overwrites the fields.
  if (!TrimUnicodeSpace(cfg.AgentKind).empty() && !TrimUnicodeSpace(cfg.AgentCommand).empty()) return false;
  for (const auto& o : detected) {
    // The order of detected decides between several built-in agents, and custom ones are passed
    // over.
    if (!IsBuiltinKind(o.Kind)) continue;
    cfg.DefaultAgentID = o.ID;
    cfg.AgentName = o.Label;
    cfg.AgentKind = o.Kind;
    cfg.AgentCommand = o.Command;
    cfg.OnboardingCompleted = true;
    return true;
  }
  return false;
}

Result<std::vector<AgentConfig>> ValidateAgentList(const std::vector<AgentConfig>& agents) {
  std::vector<AgentConfig> out;
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const auto& a : agents) {
    AgentConfig c = CleanAgent(a);
    if (!BuiltinAgent(c.ID) && ParseAgentKind(c.Kind) != AgentKind::Custom) return Error::New("自定义 Agent 类型无效");
    if (c.ID.empty() || c.Name.empty() || c.Command.empty()) {
      return Error::New("Agent 名称和启动命令不能为空");
    }
    // Counts characters and not bytes, so a name of 40 Chinese characters passes although it takes
    // 120 bytes.
    if (CountUTF8Chars(c.Name) > 40) return Error::New("Agent 名称不能超过 40 个字符");
    // Names that differ only in ASCII case, such as "Build" and "build", count as duplicates.
    // Built-in agents in the list take part in this check too.
    std::string folded = ToLowerASCII(c.Name);
    if (ids.count(c.ID) || names.count(folded)) return Error::New("Agent 名称不能重复");
    ids.insert(c.ID);
    names.insert(std::move(folded));
    out.push_back(std::move(c));
  }
  return out;
}

Result<AgentConfig> ValidateDefaultAgent(const std::vector<AgentConfig>& agents, std::string_view id,
                                         const AgentDetector& detect) {
  AgentConfig a = AgentConfigByID(agents, id);
  if (a.ID.empty()) return Error::New("必须选择一个可用的默认 Agent");
  // Only the chosen agent is probed. The detector has to report its id exactly as stored, since
  // the comparison below does not normalise it.
  auto options = detect({a});
  bool available = std::any_of(options.begin(), options.end(),
                               [&](const AgentOption& o) { return o.ID == a.ID; });
  if (!available) return Error::New("默认 Agent 当前不可用");
  return a;
}

}  // namespace kivo::app
