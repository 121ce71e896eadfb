#pragma once
// The card engine as far as it stands: it reads the round's reply off the
// screen, shapes it for a chat and chooses the waiting delay. Sending cards is
// not built yet: the card methods do nothing, so a Manager with this engine
// sends no cards, exactly as one without an engine.

#include <memory>

#include "session/card_engine.h"

namespace kivo::cards {

class ScreenCardEngine final : public session::CardEngine {
 public:
  std::string PickNotifyContent(const session::RoundScreen& round) override;
  std::string PickRawNotifyContent(const session::RoundScreen& round) override;
  std::string PickHookAssistantContent(std::string_view message) override;
  std::string CleanNotifyContentForAgent(std::string_view text, std::string_view mode,
                                         std::string_view agentKind) override;
  bool NeedsConservativeDelay(const session::RoundScreen& round) override;
  std::string SelectNotifyBody(const session::RoundScreen& round) override;

  // Not sending cards yet: these do nothing.
  void NotifyIfStillWaiting(const std::shared_ptr<session::RuntimeSession>& session, int64_t notifyVersion,
                            bool immediate, bool freshSnapshot) override;
  void NotifyIfStillWaitingForInteraction(const std::shared_ptr<session::RuntimeSession>& session,
                                          int64_t notifyVersion) override;
  void UpdateNotificationRunning(const std::shared_ptr<session::RuntimeSession>& session, bool running) override;
  void UpdateDisabledNotification(const std::shared_ptr<session::RuntimeSession>& session,
                                  const session::WaitingNotification& card) override;
};

std::shared_ptr<session::CardEngine> NewScreenCardEngine();

}  // namespace kivo::cards
