#pragma once
// One configured drop-line rule of card texts, as the configuration file and
// the settings page hold it, and its normal form.

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::cards {

inline constexpr const char* kDropRuleKindLine = "line";
inline constexpr const char* kDropRuleKindBlockHead = "block_head";
inline constexpr const char* kDropRuleKindLineGroup = "line_group";
inline constexpr const char* kDropRuleActionDropBlock = "drop_block";
inline constexpr const char* kDropRuleActionKeepHead = "keep_head";

struct LarkNotifyDropLineRule {
  std::string Title;
  std::string Pattern;  // RE2
  std::string Kind;     // "" (a line rule), "block_head" or "line_group"
  std::string Action;   // block_head: "drop_block" or "keep_head"; else ""
  std::vector<int64_t> Groups;  // line_group: the capture groups cut out of a line
  bool operator==(const LarkNotifyDropLineRule&) const = default;
};

// Trimmed, lower-cased; "" and "line" give "" (a line rule), the spellings of
// a block head give "block_head", those of a line group "line_group"; anything
// else stays as it is (compiling rejects it).
std::string NormalizeLarkNotifyRuleKind(const std::string& kind);
// For a normalised kind: "" unless "block_head"; then "", "drop" and
// "hide_block" give "drop_block", "head_only" and "show_head" "keep_head".
std::string NormalizeLarkNotifyRuleAction(const std::string& kind, const std::string& action);

// Title and pattern trimmed, kind and action normalised, group numbers kept
// when positive and new, rules without title and pattern dropped; order kept.
std::vector<LarkNotifyDropLineRule> NormalizeLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& rules);

}  // namespace kivo::cards
