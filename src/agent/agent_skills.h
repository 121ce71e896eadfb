#pragma once
// The two skill files that teach the agents to read their bound Feishu/Lark
// chat (and to find out which bot they speak as) through the service's
// agent-context routes.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::agent {

struct AgentSkill {
  std::string_view Name;
  std::string_view Text;
};

// kivo-feishu-context and kivo-feishu-mention, as compiled in.
const AgentSkill& FeishuContextSkill();
const AgentSkill& FeishuMentionSkill();

// Writes each skill to ~/.agents/skills/<name>/SKILL.md and
// ~/.claude/skills/<name>/SKILL.md; the failures, each named by its file, joined.
Error EnsureAgentContextSkills();

// The text trimmed plus one newline; nothing is written when the file holds
// exactly that. Missing folders get mode 0755, a new file 0644; an existing
// file keeps its permission bits.
Result<bool> WriteManagedAgentSkill(const std::string& path, std::string_view text);

}  // namespace kivo::agent
