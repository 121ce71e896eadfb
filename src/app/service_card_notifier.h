#pragma once
// A bot's card notifier built from its effective configuration.

#include <memory>

#include "app/config.h"
#include "session/waiting_notifier.h"

namespace kivo::app {

// The notifier of the configured app id, secret, notification receiver and
// mention switch, with the configured shortcut buttons. Without all three
// credentials it exists but is not available, so no card is sent.
std::shared_ptr<session::WaitingNotifier> NewLarkCardNotifier(const Config& cfg);

// The process-wide message registry that the notifiers no Manager adopted
// (the configuration test's) record their cards in; installed once at start,
// a registry already installed is kept.
void InstallDefaultMessageRegistry();

}  // namespace kivo::app
