/*
 * Brings configured rules to one spelling, so that the same rule written differently compares
 * equal and compiling meets either a known name or one it rejects. The action depends on the
 * normalised kind, so the kind is worked out first: " Block-Head " with an empty action becomes
 * block_head with drop_block.
 */
#include "cards/drop_line_rule.h"

#include <algorithm>

#include "common/strings.h"

namespace kivo::cards {

std::string NormalizeLarkNotifyRuleKind(const std::string& kind) {
  std::string k = ToLowerASCII(TrimUnicodeSpace(kind));
  if (k.empty() || k == kDropRuleKindLine) return "";
  if (k == "head" || k == "block" || k == "block-head" || k == kDropRuleKindBlockHead) return kDropRuleKindBlockHead;
  if (k == "group" || k == "line-group" || k == kDropRuleKindLineGroup) return kDropRuleKindLineGroup;
  return k;
}

std::string NormalizeLarkNotifyRuleAction(const std::string& kind, const std::string& action) {
  // The kind must already be normalised; a raw "block" would lose its action here.
  if (kind != kDropRuleKindBlockHead) return "";
  std::string a = ToLowerASCII(TrimUnicodeSpace(action));
  if (a.empty() || a == "drop" || a == kDropRuleActionDropBlock || a == "hide_block") return kDropRuleActionDropBlock;
  if (a == "head_only" || a == kDropRuleActionKeepHead || a == "show_head") return kDropRuleActionKeepHead;
  return a;
}

std::vector<LarkNotifyDropLineRule> NormalizeLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& rules) {
  std::vector<LarkNotifyDropLineRule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    LarkNotifyDropLineRule r;
    r.Title = TrimUnicodeSpace(rule.Title);
    r.Pattern = TrimUnicodeSpace(rule.Pattern);
    // A rule with a title but no pattern is kept here, although compiling skips it.
    if (r.Title.empty() && r.Pattern.empty()) continue;
    r.Kind = NormalizeLarkNotifyRuleKind(rule.Kind);
    r.Action = NormalizeLarkNotifyRuleAction(r.Kind, rule.Action);
    for (int64_t g : rule.Groups) {
      if (g > 0 && std::find(r.Groups.begin(), r.Groups.end(), g) == r.Groups.end()) r.Groups.push_back(g);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kivo::cards
