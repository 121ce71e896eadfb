#pragma once
// The card text settings shared by every bot of the process: line limits, the
// merge flag and the drop-line rules. The last configuration applied by any bot
// decides them; the card engine reads them when it shapes a text. They live
// with the card text code; the application only applies them.

#include "cards/notify_settings.h"

namespace kivo::app {

using cards::CardTextSettings;
using cards::CurrentCardTextSettings;
using cards::kCardFallbackTailLinesFallback;
using cards::kCardMaxLinesFallback;
using cards::LarkNotifyDropLineRule;
using cards::SetLarkNotifyDropLineRules;
using cards::SetLarkNotifyFallbackTailLines;
using cards::SetLarkNotifyMaxLines;
using cards::SetLarkNotifyMergeWrappedLines;

}  // namespace kivo::app
