#pragma once
// Who starts a session's card runs: the waiting card when the session went
// waiting, the interaction card when a menu was seen, the running marker when
// output resumed, and the disabled form of a card a new round superseded.
// The Manager of a card engine starts them on the session itself
// (SessionCardRuns); tests record them instead. A Manager without a card
// engine starts none.
//
// Called on a thread of their own without any lock of the session; a run may
// block (snapshots, sends with retries, waiting for its write's turn in the
// session's card-write queue).

#include <cstdint>
#include <memory>

#include "session/waiting_notifier.h"

namespace kivo::session {

class RuntimeSession;

class CardRuns {
 public:
  virtual ~CardRuns() = default;
  // The session turned "waiting" at notifyVersion; immediate skips the short
  // settle pause, freshSnapshot asks for the screen before composing the card.
  virtual void NotifyIfStillWaiting(const std::shared_ptr<RuntimeSession>& session, int64_t notifyVersion,
                                    bool immediate, bool freshSnapshot) = 0;
  // A menu or a ready composer was seen at notifyVersion: the card offers it at once.
  virtual void NotifyIfStillWaitingForInteraction(const std::shared_ptr<RuntimeSession>& session,
                                                  int64_t notifyVersion) = 0;
  // Marks the session's current card as running again (or not), when it has
  // one that does not already show that state.
  virtual void UpdateNotificationRunning(const std::shared_ptr<RuntimeSession>& session, bool running) = 0;
  // Patches a card to its disabled, not-running form (a new round replaced it).
  virtual void UpdateDisabledNotification(const std::shared_ptr<RuntimeSession>& session,
                                          const WaitingNotification& card) = 0;
};

// The runs as the service starts them: each is the session's own operation.
class SessionCardRuns final : public CardRuns {
 public:
  void NotifyIfStillWaiting(const std::shared_ptr<RuntimeSession>& session, int64_t notifyVersion, bool immediate,
                            bool freshSnapshot) override;
  void NotifyIfStillWaitingForInteraction(const std::shared_ptr<RuntimeSession>& session,
                                          int64_t notifyVersion) override;
  void UpdateNotificationRunning(const std::shared_ptr<RuntimeSession>& session, bool running) override;
  void UpdateDisabledNotification(const std::shared_ptr<RuntimeSession>& session,
                                  const WaitingNotification& card) override;
};

}  // namespace kivo::session
