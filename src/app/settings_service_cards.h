#pragma once
// The card text settings shared by every bot of the process: line limits, the
// merge flag and the drop-line rules. The last configuration applied by any bot
// decides them; the card engine reads them when it shapes a text.

#include <cstdint>
#include <vector>

#include "app/config.h"
#include "common/error.h"

namespace kivo::app {

// The process-wide card settings before any configuration is applied, and what
// a value below 1 sets: values of their own, not the file's defaults (the line
// limit is 300 here against the file's 200, kDefaultNotifyMaxLines).
inline constexpr int64_t kCardMaxLinesFallback = 300;
inline constexpr int64_t kCardFallbackTailLinesFallback = 100;

struct CardTextSettings {
  int64_t MaxLines = kCardMaxLinesFallback;
  int64_t FallbackTailLines = kCardFallbackTailLinesFallback;
  bool MergeWrappedLines = true;
  std::vector<LarkNotifyDropLineRule> DropLineRules;
};

// kCardMaxLinesFallback when 0 or less.
void SetLarkNotifyMaxLines(int64_t n);
// kCardFallbackTailLinesFallback when 0 or less.
void SetLarkNotifyFallbackTailLines(int64_t n);
void SetLarkNotifyMergeWrappedLines(bool merge);
// Checks every rule (kind, block action, the pattern compiles, line-group
// numbers exist in the pattern) and only when all pass replaces the rules in
// force at once; the first failing rule is the error and changes nothing.
Error SetLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& normalized);

CardTextSettings CurrentCardTextSettings();

}  // namespace kivo::app
