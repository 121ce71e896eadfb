#pragma once
// A bot's card notifier built from its effective configuration.

#include <memory>
#include <string>

#include "app/config.h"
#include "session/waiting_notifier.h"

namespace kivo::app {

// The notifier of the configured app id, secret, notification receiver and
// mention switch, with the configured shortcut buttons. Without all three
// credentials it exists but is not available, so no card is sent.
std::shared_ptr<session::WaitingNotifier> NewLarkCardNotifier(const Config& cfg);

// Why a bot's notifier cannot send cards, naming the missing settings as the
// configuration file spells them; empty when it can. bot_id is empty while the
// file has no bot list (the top-level settings count), else the listed bot
// whose record's fields count.
std::string CardNotifierGap(const Config& effective, const std::string& bot_id);

// At start: one log line for each bot whose cards are off (and for the main
// runtime when no bot is configured), saying which settings are missing.
void LogCardNotifierGaps(const Config& cfg);

// The process-wide message registry that the notifiers no Manager adopted
// (the configuration test's) record their cards in; installed once at start,
// a registry already installed is kept.
void InstallDefaultMessageRegistry();

}  // namespace kivo::app
