#pragma once
// The card text settings shared by every bot of the process: line limits, the
// merge flag and the drop-line rules. The last configuration applied by any bot
// decides them; the card engine reads them when it shapes a text.

#include <cstdint>
#include <vector>

#include "app/config.h"
#include "common/error.h"

namespace kivo::app {

struct CardTextSettings {
  int64_t MaxLines = 300;
  int64_t FallbackTailLines = 100;
  bool MergeWrappedLines = true;
  std::vector<LarkNotifyDropLineRule> DropLineRules;
};

// 300 when 0 or less.
void SetLarkNotifyMaxLines(int64_t n);
// 100 when 0 or less.
void SetLarkNotifyFallbackTailLines(int64_t n);
void SetLarkNotifyMergeWrappedLines(bool merge);
// Checks every rule (kind, block action, the pattern compiles, line-group
// numbers exist in the pattern) and only when all pass replaces the rules in
// force at once; the first failing rule is the error and changes nothing.
Error SetLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& normalized);

CardTextSettings CurrentCardTextSettings();

}  // namespace kivo::app
