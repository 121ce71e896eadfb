/*
 * Puts the free functions that pick and clean card text behind the CardEngine interface, so
 * callers can hold a shared pointer from a factory without naming the class. An engine keeps
 * nothing between calls but the timing it was built with, so its methods can be called in whatever
 * order a round needs.
 */
#pragma once
// The card engine: it reads the round's reply off the screen, shapes it for a
// chat, chooses the waiting delay, and holds the timing of card sending.

#include <memory>

#include "cards/card_engine.h"

namespace kivo::cards {

class ScreenCardEngine final : public CardEngine {
 public:
  ScreenCardEngine() = default;
  explicit ScreenCardEngine(CardTiming timing) : timing_(std::move(timing)) {}

  const CardTiming& Timing() const override { return timing_; }

  std::string PickNotifyContent(const RoundScreen& round) override;
  std::string PickRawNotifyContent(const RoundScreen& round) override;
  std::string PickHookAssistantContent(std::string_view message) override;
  std::string CleanNotifyContentForAgent(std::string_view text, SessionMode mode,
                                         std::string_view agentKind) override;
  bool NeedsConservativeDelay(const RoundScreen& round) override;
  // An absent body and an empty one both come back as "", so a caller cannot tell them apart here.
  std::string SelectNotifyBody(const RoundScreen& round) override;
  bool NeedsMoreSnapshot(const RoundScreen& round) override;
  // A tail that shows a launch secret is picked again from the last echo of input; with a blank
  // input or no echo, the running text is returned instead.
  std::string PickFallbackTailContent(std::string_view screen, std::string_view sessionToken,
                                      std::string_view input) override;
  std::string PickManualRefreshNotifyContent(const RoundScreen& round) override;
  std::string PickManualRefreshFallbackTailContent(std::string_view screen, std::string_view sessionToken) override;
  std::string PickStartupFallbackContent(std::string_view screen, std::string_view sessionToken) override;
  std::string NormalizedForRegression(std::string_view text) override;
  bool ShouldPreservePrevious(std::string_view previous, std::string_view candidate) override;

 private:
  const CardTiming timing_{};
};

std::shared_ptr<CardEngine> NewScreenCardEngine();
std::shared_ptr<CardEngine> NewScreenCardEngine(CardTiming timing);

}  // namespace kivo::cards
