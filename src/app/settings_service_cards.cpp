/*
 * Keeps one process-wide set of card text settings behind a mutex. The setters replace one field
 * each, and readers take a copy of the whole through CurrentCardTextSettings. Line limits fall
 * back to a default when not positive, whereas drop-line rules are checked first and refused with
 * an error.
 */
#include "app/settings_service_cards.h"

#include <mutex>
#include <string>

#include <re2/re2.h>

#include "common/quoted_text.h"

namespace kivo::app {
namespace {

std::mutex g_mu;
CardTextSettings g_settings;

// An empty kind is a plain pattern rule: its action and groups are not looked at. RE2 logging is
// off because the error goes back to the caller instead.
Error CheckRule(const LarkNotifyDropLineRule& rule) {
  if (rule.Kind != "" && rule.Kind != "block_head" && rule.Kind != "line_group") {
    return Error::New("invalid lark notify filter kind " + QuoteText(rule.Kind));
  }
  if (rule.Kind == "block_head" && rule.Action != "drop_block" && rule.Action != "keep_head") {
    return Error::New("invalid lark notify block filter action " + QuoteText(rule.Action));
  }
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(rule.Pattern, options);
  if (!re.ok()) {
    std::string text = "invalid lark notify drop line pattern " + QuoteText(rule.Pattern);
    if (!rule.Title.empty()) text += " (" + rule.Title + ")";
    return Error::New(text + ": " + re.error());
  }
  if (rule.Kind == "line_group") {
    if (rule.Groups.empty()) {
      return Error::New("lark notify line group filter " + QuoteText(rule.Pattern) +
                        " requires at least one capture group");
    }
    for (int64_t g : rule.Groups) {
      // The pattern "(a)(b)" has two groups, so 2 passes and 3 is refused.
      if (g > re.NumberOfCapturingGroups()) {
        return Error::New("lark notify line group filter " + QuoteText(rule.Pattern) +
                          " references missing capture group " + std::to_string(g));
      }
    }
  }
  return Error();
}

}  // namespace

void SetLarkNotifyMaxLines(int64_t n) {
  std::lock_guard lk(g_mu);
  g_settings.MaxLines = n > 0 ? n : kCardMaxLinesFallback;
}

void SetLarkNotifyFallbackTailLines(int64_t n) {
  std::lock_guard lk(g_mu);
  g_settings.FallbackTailLines = n > 0 ? n : kCardFallbackTailLinesFallback;
}

void SetLarkNotifyMergeWrappedLines(bool merge) {
  std::lock_guard lk(g_mu);
  g_settings.MergeWrappedLines = merge;
}

Error SetLarkNotifyDropLineRules(const std::vector<LarkNotifyDropLineRule>& normalized) {
  // Checks run before the lock is taken and before anything is stored, so one bad rule keeps the
  // previous list whole. Rules with an empty pattern skip the check but are stored with the rest.
  for (const auto& rule : normalized) {
    if (rule.Pattern.empty()) continue;
    if (Error err = CheckRule(rule)) return err;
  }
  std::lock_guard lk(g_mu);
  g_settings.DropLineRules = normalized;
  return Error();
}

CardTextSettings CurrentCardTextSettings() {
  std::lock_guard lk(g_mu);
  return g_settings;
}

}  // namespace kivo::app
