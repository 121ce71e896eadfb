#pragma once
// A bot's card notifier: renders each card record, creates the card in its
// chat (as a reply to the input message or the topic) or patches it in place,
// records the card in the message registry, replies "任务已完成" once under a
// completed card, and retires the session's previous card in that chat. The
// card state lives in memory and in the bot's card-state file, so it survives
// restarts and passes to the next notifier of the same app. A session's
// records come complete with their card's origin; only a card its session
// forgot across a restart takes the origin from the card kept here.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cards/card_engine.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http_retry.h"
#include "common/json.h"
#include "common/lock_annotations.h"
#include "common/mutex.h"
#include "lark/card_gone.h"
#include "lark/card_layout.h"
#include "lark/card_state_file.h"
#include "lark/card_state_writer.h"
#include "lark/open_platform_client.h"
#include "session/waiting_notifier.h"

namespace kivo::lark {

inline constexpr int64_t kLarkInvalidTokenCode = 99991663;
inline constexpr int64_t kLarkPatchRetryCode = 99991400;
inline constexpr int64_t kLarkServerErrorCodeFloor = 50000000;
inline constexpr std::chrono::seconds kRecallAttemptLimit{15};

struct LarkAppNotifierOptions {
  std::string BaseURL = kLarkOpenBaseURL;
  RetrySchedule Schedule;  // transport and pauses; empty members: libcurl and real sleeps
  std::function<std::chrono::system_clock::time_point()> Now;  // empty: the system clock
  // How soon the card-state file follows a change that no request waits for.
  std::chrono::milliseconds CardStateWriteDelay = CardStateWriter::kDelay;
  // Its resend delays space the passes over the writes left pending.
  cards::CardTiming CardTiming;
};

class LarkAppNotifier : public session::WaitingNotifier, public session::LarkCardNotifier {
 public:
  // Available only with an app id, a secret and a receive id.
  LarkAppNotifier(std::string app_id, std::string app_secret, std::string receive_id, bool mention,
                  LarkAppNotifierOptions options = {});

  bool Available() const override;
  Result<session::WaitingNotificationResult> NotifyWaiting(const session::WaitingNotification& n) override;
  bool MarksRunning() const override { return true; }
  Error UpdateWaitingRunning(const session::WaitingNotification& n, bool running) override;
  session::LarkCardNotifier* LarkCards() override { return this; }

  std::string AppID() const override { return appID_; }
  bool SameApp(const session::LarkCardNotifier& other) const override;
  void SetMessageRegistry(std::shared_ptr<session::MessageRegistry> registry) override;
  void SetCardStatePath(const std::string& path) override;
  // Continues with the previous notifier's card state, and with its resend
  // of pending writes when it had one: the previous notifier's resend stops
  // at its next step (nothing waits for it here) and this one's starts.
  void TakeOverCardState(session::LarkCardNotifier& previous) override;
  // Drops the session's current cards and its writes still pending from the
  // card state and its file, and its send locks that no send holds: nothing
  // of a deleted session stays behind.
  void ForgetSession(const std::string& session_id) override;

  void SetCustomShortcuts(const std::vector<LarkCustomShortcut>& shortcuts);

  // A copy of the card state (created and loaded when it was not yet).
  CardStateData CardStateSnapshot();
  // Whether both notifiers continue with one card state.
  bool SharesCardStateWith(LarkAppNotifier& other);
  size_t SendLockCountForTesting();

  // Sends, on a thread of the notifier's own, every write the card-state
  // file still holds as pending: the cards a previous process was creating
  // or patching when it ended (with their idempotency keys) and the replaced
  // cards not yet retired. A card whose session is sending at that moment is
  // left to that send. While writes stay pending, another pass follows after
  // each resend delay of the card timing (5 s, 30 s, 2 min); what is left
  // then waits for the next notification. Once per notifier; a take-over of
  // the state by another notifier, or the destructor, stops the thread
  // between two requests (the destructor waits for it).
  // Before that, once per card state, the rounds the previous process left
  // running are told: their agents ended with it, so each one's running card
  // is patched to say that the service restarted before the answer came and
  // that the message may be sent again ("Kivo 服务已重启，…"). The card-state
  // file holds the change before this returns, so no later start tells it again.
  void StartPendingResend() override;
  // Returns once the card-state file holds every change made so far (at the
  // service's stop: the last changes are written a moment after they are made).
  void FlushCardState() override;
  ~LarkAppNotifier() override;

 private:
  // How often a card record was created lately: the next create of the same
  // record is a new card and gets a new idempotency key, while a retry after a
  // failed create (which the platform may have carried out) keeps the key.
  struct RecentCreate {
    int64_t Count = 0;
    std::chrono::system_clock::time_point At;
  };
  // The state's data is guarded by mu, which is never held across a request.
  // Every request about the cards of one session and chat is made under that
  // key's send lock, so one session's cards keep their order while those of
  // other sessions go out side by side. Locks in the order taken: a send
  // lock, fileMu, mu.
  struct CardState {
    // The state as its file held it; no other thread knows it yet.
    explicit CardState(CardStateData loaded = {}) : data(std::move(loaded)) {}
    // Taken only to read and change the maps below, never across a request.
    Mutex mu{kRequestFree};
    CardStateData data KIVO_GUARDED_BY(mu);
    std::map<std::string, RecentCreate> created KIVO_GUARDED_BY(mu);  // by the record's digest
    std::map<std::string, std::shared_ptr<std::mutex>> sendLocks KIVO_GUARDED_BY(mu);  // by card-state key
    // The rounds the previous process left running were told (once per state).
    bool cutShortTold KIVO_GUARDED_BY(mu) = false;
    // Pending creates of running cards of such rounds, by entry key.
    std::set<std::string> cutShortCreates KIVO_GUARDED_BY(mu);
    // The file's writes, coalesced; last, so that it ends before the data it writes.
    // The lock is held for the prune and a copy of the maps; the text is
    // encoded after it is let go, so the sends of other sessions do not wait
    // for the whole state's encoding.
    CardStateWriter writer{[this](std::chrono::system_clock::time_point now) {
                             CardStateData copy;
                             {
                               MutexLock lk(mu);
                               PruneCardState(data, now);
                               copy = data;
                             }
                             return EncodeCardState(copy);
                           }};
  };

  std::shared_ptr<CardState> cardState();
  std::string cardsPath() const;
  std::shared_ptr<std::mutex> sendLock(CardState& state, const std::string& key);
  // Returns once the file holds the state as it is now: before a request
  // whose pending entry must outlive the process. Takes mu.
  void persistCards(CardState& state);
  // The file holds the state as it is now within a moment: after a change
  // that no request waits for.
  void persistCardsSoon(CardState& state);
  // One pending write, under the send lock of its record's key: a create
  // (its map key being the idempotency key) completes like the notification
  // it was, a replaced card is patched without controls or deleted, a patch
  // is sent again. Success removes the entry.
  Error sendPendingEntry(CardState& state, const std::string& entry_key);
  // The pending entries of the records of one key, or of every key but it.
  std::vector<std::string> pendingEntriesOf(CardState& state, const std::string& key, bool others);
  // After a live card was created or patched: its completion tip, latest,
  // and the retirement of the key's previous card. Whether the card's tip
  // has gone out (now or before).
  bool finishLiveCard(CardState& state, session::WaitingNotification n, const std::string& message_id);
  // Pending entries of other keys whose send lock is free, then of key.
  // A card the platform answered as gone; under the state's lock.
  void markGoneLocked(CardState& state, const std::string& message_id) KIVO_REQUIRES(state.mu);
  // A card that stands as replaced from now on; under the state's lock.
  void retireLocked(CardState& state, const std::string& message_id) KIVO_REQUIRES(state.mu);
  void retirePending(CardState& state, const std::string& key);
  void tellRoundsCutShort();
  void resendPending();
  // One pass of the resend; whether writes are still pending after it.
  bool resendPass(CardState& state);
  // Asks the resend to stop at its next step, without waiting for it;
  // whether it had been started.
  bool stopPendingResend();
  Result<session::WaitingNotificationResult> writeWaiting(const session::WaitingNotification& n,
                                                          const std::string& uuid = "");
  Result<session::WaitingNotificationResult> createWaiting(const std::string& card, const session::WaitingNotification& n,
                                                           const std::string& uuid);
  Result<session::WaitingNotificationResult> updateWaiting(const std::string& card, const session::WaitingNotification& n);
  Error sendCompletionTip(const session::WaitingNotification& n);
  Error recallMessage(const std::string& message_id);
  Error patchMessage(const std::string& message_id, const std::string& card);
  Result<OpenPlatformAnswer> requestWithToken(const Context& ctx, const std::string& method, const std::string& path,
                                              const std::optional<Json>& body, const std::string& token) const;
  // With the cached token; on the invalid-token code, refreshed and repeated
  // as the card retry policy says. A write of several requests passes
  // refreshes, so that they share the policy's refreshes.
  Result<OpenPlatformAnswer> requestRefreshingToken(const Context& ctx, const std::string& method,
                                                    const std::string& path, const std::optional<Json>& body,
                                                    int* refreshes = nullptr);
  Result<std::string> tenantAccessToken() const;
  std::string tenantTokenSnapshot() const;
  void rememberTenantToken(const std::string& token);
  Result<std::string> refreshTenantToken(const std::string& stale);
  std::vector<LarkCustomShortcut> customShortcutSnapshot() const;
  std::string larkNotificationMentionID(const session::WaitingNotification& n) const;
  void remember(const std::string& session_id, const std::vector<std::string>& message_ids);
  std::chrono::system_clock::time_point now() const;

  mutable Mutex registryMu_;
  std::shared_ptr<session::MessageRegistry> registry_ KIVO_GUARDED_BY(registryMu_);
  Mutex cardsMu_;  // guards the creation of cards_; never held with a state's lock
  std::shared_ptr<CardState> cards_ KIVO_GUARDED_BY(cardsMu_);
  mutable Mutex pathMu_;
  std::string cardsPath_ KIVO_GUARDED_BY(pathMu_);
  const std::string appID_, appSecret_, receiveID_;
  const bool mention_;
  const LarkAppNotifierOptions options_;
  std::optional<OpenPlatformClient> client_;  // present only when available
  mutable std::shared_mutex tokenMu_;
  std::mutex tokenRefreshMu_;
  std::string tenantToken_;
  mutable std::shared_mutex customShortcutMu_;
  std::vector<LarkCustomShortcut> customShortcuts_;
  Mutex resendMu_;  // guards the start of resender_
  std::thread resender_ KIVO_GUARDED_BY(resendMu_);
  Mutex resendWaitMu_;  // with resendWake_: the resend's pauses, cut short by a stop
  std::condition_variable_any resendWake_;
  std::atomic<bool> stopResend_{false};
};

std::shared_ptr<LarkAppNotifier> NewLarkAppNotifier(const std::string& app_id, const std::string& app_secret,
                                                    const std::string& receive_id, bool mention,
                                                    LarkAppNotifierOptions options = {});

// 32 lower-case hexadecimal digits of the SHA-256 of text: the platform's
// idempotency key for a message that may be sent again.
std::string LarkRequestUUID(std::string_view text);

}  // namespace kivo::lark
