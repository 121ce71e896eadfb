#pragma once
// The card text settings shared by every bot of the process: the line limit
// of a card text, the tail kept by fallback texts, whether soft-wrapped rows
// are joined, and the drop-line rules. The application applies them from the
// configuration at start and after every change; the card code of every
// session reads them on any thread, without locks of its own.

#include <cstdint>
#include <memory>
#include <vector>

#include "cards/drop_line_filters.h"
#include "cards/drop_line_rule.h"
#include "common/error.h"

namespace kivo::cards {

// Before any configuration is applied, and what a value below 1 stores. The
// configuration file's own defaults differ (200 lines, joining on).
inline constexpr int64_t kCardMaxLinesFallback = 300;
inline constexpr int64_t kCardFallbackTailLinesFallback = 100;

void SetLarkNotifyMaxLines(int64_t n);
void SetLarkNotifyFallbackTailLines(int64_t n);
void SetLarkNotifyMergeWrappedLines(bool merge);
// Compiles the rules and, only when every one is valid, puts them in force in
// one step; the first bad rule is the error and nothing changes.
Error SetLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& rules);

int64_t LarkNotifyMaxLines();
int64_t LarkNotifyFallbackTailLines();
bool LarkNotifyMergeWrappedLines();
// The compiled list in force; a reader keeps using the list it took, so one
// text is never filtered by a mix of two configurations.
std::shared_ptr<const LarkNotifyDropLinePatterns> LarkNotifyDropLinePatternsInForce();

// The settings as last applied, the rules as given.
struct CardTextSettings {
  int64_t MaxLines = kCardMaxLinesFallback;
  int64_t FallbackTailLines = kCardFallbackTailLinesFallback;
  bool MergeWrappedLines = false;
  std::vector<LarkNotifyDropLineRule> DropLineRules;
};
CardTextSettings CurrentCardTextSettings();

// The drop-line patterns in force applied to text.
std::string ApplyConfiguredLarkNotifyFilters(std::string_view text);

}  // namespace kivo::cards
