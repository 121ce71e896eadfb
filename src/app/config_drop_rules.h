#pragma once
// Drop-line rules of card texts: the defaults, their normal form, and the rules that
// every configuration must keep.

#include <vector>

#include "app/config.h"

namespace kivo::app {

// The twelve rules a fresh configuration starts with, in their order.
std::vector<LarkNotifyDropLineRule> DefaultLarkNotifyDropLineRules();

// The normal form lives with the card text code that compiles the rules.
using cards::NormalizeLarkNotifyDropLineRules;

// Same pattern, kind and action once normalised; a rule that normalises away is
// never the same as anything.
bool SameLarkNotifyDropLineRule(const LarkNotifyDropLineRule& a, const LarkNotifyDropLineRule& b);

// The normalised rules, preceded by each required default rule (3, 6 and 12) that
// none of them already is.
std::vector<LarkNotifyDropLineRule> MergeRequiredLarkNotifyDropLineRules(
    const std::vector<LarkNotifyDropLineRule>& rules);

}  // namespace kivo::app
