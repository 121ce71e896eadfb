/*
 * Holds the process-wide card text settings. The numbers and the flag are separate atomics, while
 * the rules and their compiled list share one mutex. A rule change is compiled first and swapped
 * in under that mutex; readers take a shared pointer and filter without holding it.
 */
#include "cards/notify_settings.h"

#include <atomic>

#include "common/mutex.h"

namespace kivo::cards {

namespace {

std::atomic<int64_t> g_maxLines{kCardMaxLinesFallback};
std::atomic<int64_t> g_fallbackTailLines{kCardFallbackTailLinesFallback};
std::atomic<bool> g_mergeWrappedLines{false};

// The rule list and its compiled form change together.
Mutex g_rulesMu;
std::vector<LarkNotifyDropLineRule> g_rules KIVO_GUARDED_BY(g_rulesMu);
std::shared_ptr<const LarkNotifyDropLinePatterns> g_patterns KIVO_GUARDED_BY(g_rulesMu) =
    std::make_shared<LarkNotifyDropLinePatterns>();

}  // namespace

void SetLarkNotifyMaxLines(int64_t n) { g_maxLines.store(n > 0 ? n : kCardMaxLinesFallback); }

void SetLarkNotifyFallbackTailLines(int64_t n) {
  g_fallbackTailLines.store(n > 0 ? n : kCardFallbackTailLinesFallback);
}

void SetLarkNotifyMergeWrappedLines(bool merge) { g_mergeWrappedLines.store(merge); }

Error SetLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& rules) {
  // Compiled before the lock is taken, so readers do not wait for it and a bad rule leaves both
  // variables untouched.
  auto compiled = CompileLarkNotifyDropLineRules(rules);
  if (!compiled.ok()) return compiled.error();
  MutexLock lk(g_rulesMu);
  g_rules = rules;
  g_patterns = std::move(compiled).value();
  return Error();
}

int64_t LarkNotifyMaxLines() { return g_maxLines.load(); }
int64_t LarkNotifyFallbackTailLines() { return g_fallbackTailLines.load(); }
bool LarkNotifyMergeWrappedLines() { return g_mergeWrappedLines.load(); }

std::shared_ptr<const LarkNotifyDropLinePatterns> LarkNotifyDropLinePatternsInForce() {
  MutexLock lk(g_rulesMu);
  // The returned pointer shares ownership, so the list outlives a later replacement for as long as
  // the caller holds it.
  return g_patterns;
}

CardTextSettings CurrentCardTextSettings() {
  CardTextSettings s;
  s.MaxLines = LarkNotifyMaxLines();
  s.FallbackTailLines = LarkNotifyFallbackTailLines();
  s.MergeWrappedLines = LarkNotifyMergeWrappedLines();
  MutexLock lk(g_rulesMu);
  s.DropLineRules = g_rules;
  return s;
}

std::string ApplyConfiguredLarkNotifyFilters(std::string_view text) {
  // The temporary pointer lives until the full expression ends, which keeps the list alive while
  // the filters run.
  return ApplyLarkNotifyFilters(text, *LarkNotifyDropLinePatternsInForce());
}

}  // namespace kivo::cards
