#pragma once
// The card engine: it reads the round's reply off the screen, shapes it for a
// chat, chooses the waiting delay, and drives the session's cards (waiting,
// interaction, running markers, disabled cards) with its timing.

#include <memory>

#include "session/card_engine.h"

namespace kivo::cards {

class ScreenCardEngine final : public session::CardEngine {
 public:
  ScreenCardEngine() = default;
  explicit ScreenCardEngine(session::CardTiming timing) : timing_(std::move(timing)) {}

  const session::CardTiming& Timing() const override { return timing_; }

  std::string PickNotifyContent(const session::RoundScreen& round) override;
  std::string PickRawNotifyContent(const session::RoundScreen& round) override;
  std::string PickHookAssistantContent(std::string_view message) override;
  std::string CleanNotifyContentForAgent(std::string_view text, std::string_view mode,
                                         std::string_view agentKind) override;
  bool NeedsConservativeDelay(const session::RoundScreen& round) override;
  std::string SelectNotifyBody(const session::RoundScreen& round) override;
  bool NeedsMoreSnapshot(const session::RoundScreen& round) override;
  std::string PickFallbackTailContent(std::string_view screen, std::string_view sessionToken) override;
  std::string PickManualRefreshNotifyContent(const session::RoundScreen& round) override;
  std::string PickManualRefreshFallbackTailContent(std::string_view screen, std::string_view sessionToken) override;
  std::string PickStartupFallbackContent(std::string_view screen, std::string_view sessionToken) override;
  std::string NormalizedForRegression(std::string_view text) override;
  bool ShouldPreservePrevious(std::string_view previous, std::string_view candidate) override;

  void NotifyIfStillWaiting(const std::shared_ptr<session::RuntimeSession>& session, int64_t notifyVersion,
                            bool immediate, bool freshSnapshot) override;
  void NotifyIfStillWaitingForInteraction(const std::shared_ptr<session::RuntimeSession>& session,
                                          int64_t notifyVersion) override;
  void UpdateNotificationRunning(const std::shared_ptr<session::RuntimeSession>& session, bool running) override;
  void UpdateDisabledNotification(const std::shared_ptr<session::RuntimeSession>& session,
                                  const session::WaitingNotification& card) override;

 private:
  const session::CardTiming timing_;
};

std::shared_ptr<session::CardEngine> NewScreenCardEngine();
std::shared_ptr<session::CardEngine> NewScreenCardEngine(session::CardTiming timing);

}  // namespace kivo::cards
