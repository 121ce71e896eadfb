/*
 * Supplies the default drop-line rules and puts the required ones back into a list that lacks
 * them. Rules are compared in normalised form by pattern, kind and action, so a changed title does
 * not make a required rule count as missing. The required rules are picked from the defaults by
 * position, which ties the two lists together.
 */
#include "app/config_drop_rules.h"

#include <algorithm>
#include <string>

#include "common/strings.h"

namespace kivo::app {
namespace {

// An empty kind and action make this a rule for single lines.
LarkNotifyDropLineRule LineRule(std::string title, std::string pattern) {
  return {std::move(title), std::move(pattern), "", "", {}};
}

LarkNotifyDropLineRule BlockRule(std::string title, std::string pattern) {
  return {std::move(title), std::move(pattern), cards::kDropRuleKindBlockHead, cards::kDropRuleActionDropBlock, {}};
}

// Without these the cards fill up with tool progress and start-up noise, so loading
// puts them back when an edit removed them.
const std::vector<LarkNotifyDropLineRule>& RequiredRules() {
  static const std::vector<LarkNotifyDropLineRule> rules = [] {
    auto all = DefaultLarkNotifyDropLineRules();
    // These are 0-based positions in DefaultLarkNotifyDropLineRules, the three block rules there.
    // Adding, removing or moving a default ahead of them means changing these numbers.
    return std::vector<LarkNotifyDropLineRule>{all[2], all[5], all[11]};
  }();
  return rules;
}

}  // namespace

std::vector<LarkNotifyDropLineRule> DefaultLarkNotifyDropLineRules() {
  return {
      LineRule("空行", R"re(^\s*$)re"),
      LineRule("横线", "^\\s*[-\u2010-\u2012\u2013\u2014\u2015\u2500\u2501\u2550]{3,}\\s*$"),
      BlockRule("Codex 工具执行过程",
                R"re(^\s*[•⏺]\s+(?:Ran|Waited|Explored|Edited?|Wrote|Read|Searched|Listed|Fetched|Viewed|Inspected|Created|Deleted|Moved|Copied|Executed|Called|Opened|Downloaded|Uploaded|Patched|Applied|Bash)\b.*)re"),
      LineRule("", R"re(^(.*)Worked for.*?(─+)$)re"),
      LineRule("", R"re(^─{1,}.*)re"),
      BlockRule("", R"re(^\s*✶\s+Generating\b.*)re"),
      LineRule("", R"re(^[╭╮╰╯│─▐▛▜▝▘ ]+$)re"),
      LineRule("", R"re(^\s*[▐▛▜▝▘█▙▟▚▞]+\s*$)re"),
      LineRule("", R"re([╭╮╰╯│─])re"),
      LineRule("", R"re(^\s*$)re"),
      LineRule("", R"re(^(Welcome back|Tips|What's new|Run |\/usage|\/diff|\/release-notes|deepseek-v4-pro|~\/))re"),
      BlockRule("Codex 启动提示与 MCP 错误",
                R"re(^\s*(?:Tip:|⚠ MCP (?:client.*failed to start|startup incomplete)).*)re"),
  };
}

bool SameLarkNotifyDropLineRule(const LarkNotifyDropLineRule& a, const LarkNotifyDropLineRule& b) {
  auto na = NormalizeLarkNotifyDropLineRules({a});
  auto nb = NormalizeLarkNotifyDropLineRules({b});
  if (na.empty() || nb.empty()) return false;
  return na[0].Pattern == nb[0].Pattern && na[0].Kind == nb[0].Kind && na[0].Action == nb[0].Action;
}

std::vector<LarkNotifyDropLineRule> MergeRequiredLarkNotifyDropLineRules(
    const std::vector<LarkNotifyDropLineRule>& rules) {
  auto given = NormalizeLarkNotifyDropLineRules(rules);
  std::vector<LarkNotifyDropLineRule> out;
  for (const auto& required : RequiredRules()) {
    bool present = std::any_of(given.begin(), given.end(), [&](const LarkNotifyDropLineRule& r) {
      return SameLarkNotifyDropLineRule(r, required);
    });
    // Missing rules go to the front in default order: a list with only rule 6 comes out as 3, 12,
    // 6.
    if (!present) out.push_back(required);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

}  // namespace kivo::app
