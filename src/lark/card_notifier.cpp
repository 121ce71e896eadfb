#include "lark/card_notifier.h"

#include "cards/card_retry_policy.h"
#include "cards/card_text.h"
#include "cards/launch_guard.h"
#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/http_status_text.h"
#include "common/json.h"
#include "common/log.h"
#include "common/percent_encoding.h"
#include "common/strings.h"
#include "lark/message_registry.h"
#include "lark/waiting_notification_json.h"
#include "session/card_origin_record.h"
#include "session/message_registry.h"

namespace kivo::lark {

namespace {

using session::WaitingNotification;
using session::WaitingNotificationResult;

constexpr size_t kErrorBodyLimit = 2048;
const Error kNotConfigured = Error::New("lark notifier is not configured");

std::string messagePath(const std::string& id) { return RequestPath("/open-apis/im/v1/messages/{}", {id}); }

// The platform refused the card with an answer that no layer of the notifier
// repeats: the session's hand-over tries it again after a short pause.
const Error& errRefused() {
  static const Error e = Error::New("refused by the platform");
  return e;
}

Error refusal(const Error& failed) { return Error::WithCause(failed.message(), errRefused()); }

// A write's failure as the session's hand-over sees it: every failure but a
// refusal was repeated here already (or no repeat mends it, as for a card
// gone from its chat, or a card that cannot be rendered).
Error forHandOver(const Error& err) { return err.Is(errRefused()) ? err : cards::RepeatedBelow(err); }

// The platform asks for the patch again. An invalid token was refreshed
// already, and an answer with a status the HTTP layer retries was repeated
// there.
bool patchShouldRetry(const OpenPlatformAnswer& a) {
  if (a.Code == kLarkInvalidTokenCode || HttpStatusRetried(a.Status)) return false;
  return a.Code == kLarkPatchRetryCode || a.Code >= kLarkServerErrorCodeFloor;
}

// A record of a card its session forgot: the session started again since the
// card was created (the card-state file brought the card over from the
// previous process) and holds nothing of where the card was posted or how far
// its completion got. When the card is still the one kept for the session
// and chat, the record takes its origin from the kept record, so the card
// keeps its reply target, mention and completion tip. Every other record
// carries its origin already and is sent as it is.
void fillForgottenOrigin(WaitingNotification& n, const CardStateData& data) {
  if (!n.OriginForgotten) return;
  // What the notifier keeps of the record, as the file would, says nothing of it.
  n.OriginForgotten = false;
  if (n.MessageID.empty()) return;
  auto kept = data.Latest.find(CardStateKey(n.SessionID, n.ChatID));
  if (kept == data.Latest.end() || kept->second.MessageID != n.MessageID) return;
  session::ApplyCardOrigin(n, session::CardOriginOf(kept->second));
}

// Whether a card record carries something of its round's own: text, and not
// the running placeholder's (the disabled form of a replaced running card
// carries only that). The record says which it is, since an answer may read
// like the placeholder.
bool carriesAnswer(const WaitingNotification& n) {
  return !n.Startup && !n.Placeholder && !TrimUnicodeSpaceView(n.Content).empty();
}

// A round still running when the previous process ended: its agent ended
// with that process, so its turn never ends and its answer never comes.
bool cutShort(const WaitingNotification& n) { return n.Running && !n.Startup && !n.Disabled; }

// The card of such a round, saying so below whatever it showed.
WaitingNotification cutShortCard(WaitingNotification n) {
  const std::string shown = TrimUnicodeSpace(n.Content);
  n.Content = shown.empty() || n.Placeholder ? std::string(cards::kCardRestartedText)
                                             : shown + "\n\n" + cards::kCardRestartedText;
  n.Placeholder = false;
  n.Running = false;
  n.Completed = false;
  n.SuppressUpdateTip = true;
  n.Interaction.reset();
  ++n.UpdateNo;
  return n;
}

}  // namespace

std::string LarkRequestUUID(std::string_view text) { return crypto::Hex(crypto::Sha256(text)).substr(0, 32); }

LarkAppNotifier::LarkAppNotifier(std::string app_id, std::string app_secret, std::string receive_id, bool mention,
                                 LarkAppNotifierOptions options)
    : appID_(TrimUnicodeSpace(app_id)), appSecret_(TrimUnicodeSpace(app_secret)),
      receiveID_(TrimUnicodeSpace(receive_id)), mention_(mention), options_(std::move(options)) {
  if (!appID_.empty() && !appSecret_.empty() && !receiveID_.empty()) {
    client_.emplace(options_.BaseURL, appID_, appSecret_, options_.Schedule);
  }
}

std::shared_ptr<LarkAppNotifier> NewLarkAppNotifier(const std::string& app_id, const std::string& app_secret,
                                                    const std::string& receive_id, bool mention,
                                                    LarkAppNotifierOptions options) {
  return std::make_shared<LarkAppNotifier>(app_id, app_secret, receive_id, mention, std::move(options));
}

bool LarkAppNotifier::Available() const { return client_.has_value(); }

// Both halves of a hand-over, the secret's comparison and the card state,
// belong to this class alone, so the other notifier is asked for as this
// class: the session's interface carries neither the secret (it never leaves
// the notifier that holds it) nor the state, whose type is this class's own.
// A notifier of any other class is never the same app and hands nothing over.
bool LarkAppNotifier::SameApp(const session::LarkCardNotifier& other) const {
  const auto* o = dynamic_cast<const LarkAppNotifier*>(&other);
  return o != nullptr && o->appID_ == appID_ && crypto::ConstantTimeEqual(o->appSecret_, appSecret_);
}

void LarkAppNotifier::SetMessageRegistry(std::shared_ptr<session::MessageRegistry> registry) {
  MutexLock lk(registryMu_);
  registry_ = std::move(registry);
}

void LarkAppNotifier::SetCardStatePath(const std::string& path) {
  MutexLock lk(pathMu_);
  cardsPath_ = path;
}

std::string LarkAppNotifier::cardsPath() const {
  MutexLock lk(pathMu_);
  return cardsPath_;
}

void LarkAppNotifier::TakeOverCardState(session::LarkCardNotifier& previous) {
  // As in SameApp: only a notifier of this class has a card state to give.
  auto* prev = dynamic_cast<LarkAppNotifier*>(&previous);
  if (prev == nullptr || prev == this) return;
  // The same state object, send locks included: a card the previous
  // notifier is still sending finishes before this one's next card of the
  // same session and chat starts. No wait here, since the Manager hands over
  // under its own lock.
  std::shared_ptr<CardState> state = prev->cardState();
  {
    MutexLock lk(cardsMu_);
    cards_ = std::move(state);
  }
  // The pending writes are this notifier's to resend from now on. A write
  // the previous resend is sending at this moment holds its send lock, so
  // this one's pass leaves it to that send, and its next pass finds it done
  // or still pending.
  if (prev->stopPendingResend()) StartPendingResend();
}

bool LarkAppNotifier::SharesCardStateWith(LarkAppNotifier& other) { return cardState() == other.cardState(); }

size_t LarkAppNotifier::SendLockCountForTesting() {
  auto state = cardState();
  MutexLock lk(state->mu);
  return state->sendLocks.size();
}

void LarkAppNotifier::ForgetSession(const std::string& session_id) {
  if (session_id.empty()) return;
  auto state = cardState();
  bool changed = false;
  {
    MutexLock lk(state->mu);
    CardStateData& data = state->data;
    changed |= std::erase_if(data.Latest, [&](const auto& e) { return e.second.SessionID == session_id; }) > 0;
    changed |= std::erase_if(data.Pending, [&](const auto& e) { return e.second.SessionID == session_id; }) > 0;
    // Its send locks go too, but for one that a send holds at this moment.
    const std::string prefix = CardStateKey(session_id, "");
    std::erase_if(state->sendLocks,
                  [&](const auto& e) { return e.first.starts_with(prefix) && e.second.use_count() == 1; });
  }
  if (changed) persistCards(*state);
}

CardStateData LarkAppNotifier::CardStateSnapshot() {
  auto state = cardState();
  MutexLock lk(state->mu);
  return state->data;
}

void LarkAppNotifier::SetCustomShortcuts(const std::vector<LarkCustomShortcut>& shortcuts) {
  std::unique_lock lk(customShortcutMu_);
  customShortcuts_ = NormalizeLarkCustomShortcuts(shortcuts);
}

std::vector<LarkCustomShortcut> LarkAppNotifier::customShortcutSnapshot() const {
  std::shared_lock lk(customShortcutMu_);
  return customShortcuts_;
}

std::chrono::system_clock::time_point LarkAppNotifier::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

std::shared_ptr<LarkAppNotifier::CardState> LarkAppNotifier::cardState() {
  MutexLock lk(cardsMu_);
  if (cards_) return cards_;
  CardStateData loaded;
  if (std::string path = cardsPath(); !path.empty()) {
    auto [data, err] = LoadCardState(path);
    if (err) log::Printf("load card controls state: {}", err.message());
    loaded = std::move(data);
  }
  cards_ = std::make_shared<CardState>(std::move(loaded));
  cards_->writer.SetDelay(options_.CardStateWriteDelay);
  return cards_;
}

std::shared_ptr<std::mutex> LarkAppNotifier::sendLock(CardState& state, const std::string& key) {
  MutexLock lk(state.mu);
  auto& lock = state.sendLocks[key];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

void LarkAppNotifier::persistCards(CardState& state) { state.writer.WriteNow(cardsPath(), now()); }

void LarkAppNotifier::persistCardsSoon(CardState& state) { state.writer.WriteSoon(cardsPath(), now()); }

void LarkAppNotifier::FlushCardState() { cardState()->writer.Flush(); }

void LarkAppNotifier::remember(const std::string& session_id, const std::vector<std::string>& message_ids) {
  std::shared_ptr<session::MessageRegistry> registry;
  {
    MutexLock lk(registryMu_);
    registry = registry_ ? registry_ : session::DefaultMessageRegistry();
  }
  if (auto lark = std::dynamic_pointer_cast<LarkMessageRegistry>(registry)) lark->Remember(session_id, message_ids);
}

// ===== pending writes =====

std::vector<std::string> LarkAppNotifier::pendingEntriesOf(CardState& state, const std::string& key, bool others) {
  std::vector<std::string> out;
  MutexLock lk(state.mu);
  for (const auto& [entry, n] : state.data.Pending) {
    if ((CardStateKey(n.SessionID, n.ChatID) == key) != others) out.push_back(entry);
  }
  return out;
}

Error LarkAppNotifier::sendPendingEntry(CardState& state, const std::string& entry_key) {
  WaitingNotification n;
  bool recalled = false;
  {
    MutexLock lk(state.mu);
    auto it = state.data.Pending.find(entry_key);
    if (it == state.data.Pending.end()) return Error();
    n = it->second;
    recalled = !n.MessageID.empty() && state.data.Recalled.contains(n.MessageID);
  }
  if (recalled) {
    if (Error err = recallMessage(n.MessageID)) return err;
    MutexLock lk(state.mu);
    state.data.Pending.erase(entry_key);
    return Error();
  }
  // A create goes out again under the key it was first sent with, so a card
  // the platform posted before is not posted twice.
  auto written = writeWaiting(n, n.MessageID.empty() ? entry_key : std::string());
  if (!written && IsLarkCardGone(written.error())) {
    log::Printf("pending card dropped message={}: {}", n.MessageID, written.error().message());
    MutexLock lk(state.mu);
    state.data.Pending.erase(entry_key);
    markGoneLocked(state, n.MessageID);
    return Error();
  }
  if (!written) return written.error();
  bool live = !n.Disabled;
  bool cutShortCreate = false;
  {
    MutexLock lk(state.mu);
    state.data.Pending.erase(entry_key);
    cutShortCreate = state.cutShortCreates.erase(entry_key) > 0 && n.MessageID.empty() && live;
    // Created after a later card of its session: it stands as a replaced card.
    if (n.MessageID.empty() && n.Disabled) retireLocked(state, written->MessageID);
    // A patch completes the current card only while it still is the current one.
    if (live && !n.MessageID.empty()) {
      auto it = state.data.Latest.find(CardStateKey(n.SessionID, n.ChatID));
      live = it != state.data.Latest.end() && it->second.MessageID == n.MessageID;
    }
  }
  if (live) finishLiveCard(state, n, written->MessageID);
  if (cutShortCreate) {
    // The running card of a round the restart cut short, now in the chat: it
    // says so next.
    WaitingNotification told = cutShortCard(n);
    told.MessageID = written->MessageID;
    {
      MutexLock lk(state.mu);
      state.data.Pending[told.MessageID] = told;
    }
    return sendPendingEntry(state, told.MessageID);
  }
  return Error();
}

bool LarkAppNotifier::finishLiveCard(CardState& state, WaitingNotification n, const std::string& message_id) {
  n.MessageID = message_id;
  if (n.Completed && !n.Running && !n.Startup && !n.BotInput && !n.SuppressUpdateTip && !n.CompletionTipSent) {
    Error tip = sendCompletionTip(n);
    if (tip) {
      log::Printf("send completion tip failed message={}: {}", n.MessageID, tip.message());
    } else {
      n.CompletionTipSent = true;
    }
  }
  MutexLock lk(state.mu);
  CardStateData& data = state.data;
  const std::string key = CardStateKey(n.SessionID, n.ChatID);
  WaitingNotification prev;
  if (auto it = data.Latest.find(key); it != data.Latest.end()) prev = it->second;
  data.Latest[key] = n;
  if (prev.MessageID.empty() || prev.MessageID == n.MessageID) return n.CompletionTipSent;
  // Deleted already, or gone from the chat: there is nothing left to retire.
  if (data.Recalled.contains(prev.MessageID) && !data.Pending.contains(prev.MessageID)) return n.CompletionTipSent;
  // A write of the previous card that has not gone out yet is newer than
  // its latest record: the card is retired with that content.
  if (auto it = data.Pending.find(prev.MessageID); it != data.Pending.end() && !it->second.Disabled) prev = it->second;
  prev.Disabled = true;
  prev.SuppressUpdateTip = true;
  data.Retired[prev.MessageID] = true;
  data.RetiredAt[prev.MessageID] = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  if (!prev.Startup && prev.UpdateNo == 0 && prev.Placeholder) {
    data.Recalled[prev.MessageID] = true;
  }
  data.Pending[prev.MessageID] = prev;
  return n.CompletionTipSent;
}

void LarkAppNotifier::retireLocked(CardState& state, const std::string& message_id) {
  state.data.Retired[message_id] = true;
  state.data.RetiredAt[message_id] =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void LarkAppNotifier::markGoneLocked(CardState& state, const std::string& message_id) {
  if (message_id.empty()) return;
  // Deleted or recalled in the chat: it stands as a deleted card, so no later
  // notification, running marker or retirement writes to it again.
  state.data.Pending.erase(message_id);
  state.data.Recalled[message_id] = true;
  state.data.RetiredAt[message_id] =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void LarkAppNotifier::retirePending(CardState& state, const std::string& key) {
  bool sent = false;
  auto send = [&](const std::string& entry) {
    std::string id = entry;
    {
      MutexLock lk(state.mu);
      auto it = state.data.Pending.find(entry);
      if (it == state.data.Pending.end()) return;
      if (!it->second.MessageID.empty()) id = it->second.MessageID;
    }
    sent = true;
    if (Error err = sendPendingEntry(state, entry)) {
      log::Printf("retire old card failed message={}: {}", id, err.message());
    }
  };
  // Another session's entries are taken along only while no send of that
  // session is under way; such a send takes them itself.
  for (const auto& entry : pendingEntriesOf(state, key, true)) {
    std::string other;
    {
      MutexLock lk(state.mu);
      auto it = state.data.Pending.find(entry);
      if (it == state.data.Pending.end()) continue;
      other = CardStateKey(it->second.SessionID, it->second.ChatID);
    }
    auto lock = sendLock(state, other);
    std::unique_lock busy(*lock, std::try_to_lock);
    if (busy.owns_lock()) send(entry);
  }
  for (const auto& entry : pendingEntriesOf(state, key, false)) send(entry);
  if (sent) persistCardsSoon(state);
}

LarkAppNotifier::~LarkAppNotifier() {
  (void)stopPendingResend();  // whether it had started: the join below waits either way
  MutexLock lk(resendMu_);
  if (resender_.joinable()) resender_.join();
}

bool LarkAppNotifier::stopPendingResend() {
  {
    MutexLock lk(resendWaitMu_);
    stopResend_ = true;
  }
  resendWake_.notify_all();
  MutexLock lk(resendMu_);
  return resender_.joinable();
}

void LarkAppNotifier::tellRoundsCutShort() {
  auto state = cardState();
  bool changed = false;
  {
    MutexLock lk(state->mu);
    if (state->cutShortTold) return;
    state->cutShortTold = true;
    CardStateData& data = state->data;
    for (auto& [key, n] : data.Latest) {
      if (n.MessageID.empty() || !cutShort(n)) continue;
      // A write of the card still pending carries more than the running look
      // (the round's answer, cut short on its way): it goes out as it is.
      if (auto it = data.Pending.find(n.MessageID);
          it != data.Pending.end() && !it->second.Running && carriesAnswer(it->second)) {
        continue;
      }
      n = cutShortCard(n);
      data.Pending[n.MessageID] = n;
      changed = true;
      log::Printf("lark card of a round cut short by the restart session={} message={}", n.SessionID, n.MessageID);
    }
    // A running card that was being created: once it is, it says so too.
    for (const auto& [entry, n] : data.Pending) {
      if (n.MessageID.empty() && cutShort(n)) state->cutShortCreates.insert(entry);
    }
  }
  // Before any card of this process: the next card of the session retires
  // the old one with what it says now.
  if (changed) persistCards(*state);
}

void LarkAppNotifier::StartPendingResend() {
  if (!Available()) return;
  tellRoundsCutShort();
  MutexLock lk(resendMu_);
  if (resender_.joinable() || stopResend_) return;
  resender_ = std::thread([this] { resendPending(); });
}

void LarkAppNotifier::resendPending() {
  auto state = cardState();
  const cards::CardRetryPolicy policy(options_.CardTiming);
  for (size_t attempt = 0; resendPass(*state); ++attempt) {
    const auto delay = policy.ResendDelay(attempt);
    if (!delay) return;  // the next notification takes what is left
    MutexLock lk(resendWaitMu_);
    if (resendWake_.wait_for(lk, *delay, [this] { return stopResend_.load(); })) return;
  }
}

bool LarkAppNotifier::resendPass(CardState& state) {
  std::vector<std::string> entries;
  {
    MutexLock lk(state.mu);
    for (const auto& [entry, n] : state.data.Pending) entries.push_back(entry);
  }
  for (const auto& entry : entries) {
    if (stopResend_) return false;
    std::string key;
    {
      MutexLock lk(state.mu);
      auto it = state.data.Pending.find(entry);
      if (it == state.data.Pending.end()) continue;
      key = CardStateKey(it->second.SessionID, it->second.ChatID);
    }
    auto lock = sendLock(state, key);
    std::unique_lock busy(*lock, std::try_to_lock);
    if (!busy.owns_lock()) continue;
    if (Error err = sendPendingEntry(state, entry)) {
      log::Printf("resend pending card failed entry={}: {}", entry, err.message());
    }
    persistCardsSoon(state);
  }
  MutexLock lk(state.mu);
  return !stopResend_ && !state.data.Pending.empty();
}

// ===== notifications =====

Result<WaitingNotificationResult> LarkAppNotifier::NotifyWaiting(const WaitingNotification& input) {
  auto state = cardState();
  const std::string key = CardStateKey(input.SessionID, input.ChatID);
  auto lock = sendLock(*state, key);
  std::lock_guard sending(*lock);

  // A card of this session and chat that was being created when the
  // previous process ended goes out first, so that this one follows it;
  // when it cannot, it stands as a replaced card once it is sent.
  bool resent = false;
  for (const auto& entry : pendingEntriesOf(*state, key, false)) {
    {
      MutexLock lk(state->mu);
      auto it = state->data.Pending.find(entry);
      if (it == state->data.Pending.end() || !it->second.MessageID.empty() || it->second.Disabled) continue;
    }
    resent = true;
    if (Error err = sendPendingEntry(*state, entry)) {
      log::Printf("resend pending card failed entry={}: {}", entry, err.message());
      MutexLock lk(state->mu);
      if (auto it = state->data.Pending.find(entry); it != state->data.Pending.end()) {
        it->second.Disabled = true;
        it->second.SuppressUpdateTip = true;
      }
    }
  }
  if (resent) persistCardsSoon(*state);

  WaitingNotification n = input;
  WaitingNotification prev;
  bool retired = false;
  bool ownCard = false;
  std::string digest, uuid, entry;
  int64_t count = 0;
  std::optional<WaitingNotification> replaced;
  const auto at = now();
  {
    MutexLock lk(state->mu);
    CardStateData& data = state->data;
    if (auto it = data.Latest.find(key); it != data.Latest.end()) prev = it->second;
    fillForgottenOrigin(n, data);
    if (!n.MessageID.empty() && data.Recalled.contains(n.MessageID)) {
      // Deleted as a replaced running placeholder (a card found gone in the
      // chat is not retired by that): a write of its answer still goes out.
      if (!carriesAnswer(n) || !data.Retired.contains(n.MessageID)) {
        WaitingNotificationResult r;
        r.MessageID = n.MessageID;
        r.Updated = true;
        r.CompletionTipSent = n.CompletionTipSent;
        return r;
      }
      // A newer card of its session replaced it while it still only said it
      // was running, but this write carries the round's answer: the answer
      // goes out as a card of its own, replying to the round's message, and
      // stands as a replaced card beside the newer one.
      n.MessageID.clear();
      n.UpdateNo = 0;
      n.Running = false;
      n.Disabled = true;
      n.SuppressUpdateTip = true;
      ownCard = true;
    }
    retired = !n.MessageID.empty() && data.Retired.contains(n.MessageID);
    if (retired) {
      n.Disabled = true;
      n.SuppressUpdateTip = true;
    }
    // The create's idempotency key: the record and how often it was created
    // in the last hour (the platform's window). A create that failed, retried
    // by the transport or sent again by the session later, keeps its key, so a
    // request the platform carried out despite the failure posts no second
    // card; a record created before and sent again is a card of its own.
    std::erase_if(state->created, [&](const auto& e) { return at - e.second.At > std::chrono::hours(1); });
    digest = crypto::Sha256(appID_ + ":card:" + JsonDump(WaitingNotificationToJson(n)));
    if (n.MessageID.empty()) {
      if (auto it = state->created.find(digest); it != state->created.end()) count = it->second.Count;
    }
    uuid = LarkRequestUUID(digest + ":" + std::to_string(count));
    // Written down before it is sent: a process that ends during the request
    // leaves it in the file, and the next one sends it again (a create with
    // the same key), so the card arrives once.
    entry = n.MessageID.empty() ? uuid : n.MessageID;
    if (auto it = data.Pending.find(entry); it != data.Pending.end()) replaced = it->second;
    data.Pending[entry] = n;
  }
  persistCards(*state);

  auto written = writeWaiting(n, uuid);
  {
    MutexLock lk(state->mu);
    if (written.ok() || !replaced) {
      state->data.Pending.erase(entry);
    } else {
      state->data.Pending[entry] = *replaced;
    }
    if (!written.ok() && IsLarkCardGone(written.error())) markGoneLocked(*state, n.MessageID);
    if (written.ok() && n.MessageID.empty()) state->created[digest] = RecentCreate{count + 1, at};
    if (written.ok() && ownCard) retireLocked(*state, written->MessageID);
    if (written.ok() && n.Disabled && !n.MessageID.empty() && n.MessageID == prev.MessageID && !retired) {
      state->data.Latest[key] = n;
    }
  }
  if (!written) {
    persistCardsSoon(*state);
    return forHandOver(written.error());
  }
  written->CompletionTipSent = n.Disabled ? n.CompletionTipSent : finishLiveCard(*state, n, written->MessageID);
  // A replaced card's retirement, recorded as pending, goes out next.
  bool retiring = false;
  {
    MutexLock lk(state->mu);
    retiring = !state->data.Pending.empty();
  }
  if (retiring) {
    persistCards(*state);
  } else {
    persistCardsSoon(*state);
  }
  retirePending(*state, key);
  return written;
}

Error LarkAppNotifier::UpdateWaitingRunning(const WaitingNotification& input, bool running) {
  if (!Available() || input.MessageID.empty()) return Error();
  WaitingNotification n = input;
  n.Running = running;
  auto state = cardState();
  const std::string key = CardStateKey(n.SessionID, n.ChatID);
  auto lock = sendLock(*state, key);
  std::lock_guard sending(*lock);
  {
    MutexLock lk(state->mu);
    CardStateData& data = state->data;
    fillForgottenOrigin(n, data);
    if (data.Recalled.contains(n.MessageID)) return Error();
    if (data.Retired.contains(n.MessageID)) n.Disabled = true;
  }
  auto card = LarkNotificationCardContent(customShortcutSnapshot(), n);
  if (!card) return forHandOver(card.error());
  if (Error err = patchMessage(n.MessageID, *card)) {
    if (IsLarkCardGone(err)) {
      {
        MutexLock lk(state->mu);
        markGoneLocked(*state, n.MessageID);
      }
      persistCardsSoon(*state);
    }
    return forHandOver(err);
  }
  if (n.Disabled) return Error();
  remember(n.SessionID, {n.MessageID});
  bool changed = false;
  {
    MutexLock lk(state->mu);
    auto latest = state->data.Latest.find(key);
    if (latest != state->data.Latest.end() && latest->second.MessageID == n.MessageID) {
      latest->second = n;
      changed = true;
    }
  }
  if (changed) persistCardsSoon(*state);
  return Error();
}

Result<WaitingNotificationResult> LarkAppNotifier::writeWaiting(const WaitingNotification& n, const std::string& uuid) {
  if (!Available()) return kNotConfigured;
  auto card = LarkNotificationCardContent(customShortcutSnapshot(), n);
  if (!card) return card.error();
  if (!n.MessageID.empty()) return updateWaiting(*card, n);
  return createWaiting(*card, n, uuid);
}

Result<WaitingNotificationResult> LarkAppNotifier::createWaiting(const std::string& card, const WaitingNotification& n,
                                                                 const std::string& uuid) {
  // The cached token serves the create as it serves patches; only without
  // one, or when the platform says it is no longer valid, is one requested.
  std::string token = tenantTokenSnapshot();
  if (token.empty()) {
    auto fetched = tenantAccessToken();
    if (!fetched) return fetched.error();
    rememberTenantToken(*fetched);
    token = TrimUnicodeSpace(*fetched);
  }

  std::string target = TrimUnicodeSpace(n.InputMessageID);
  if (target.empty()) target = n.TopicRootID;
  Json body;
  HttpRequest req;
  req.method = "POST";
  if (!target.empty()) {
    req.url = options_.BaseURL + RequestPath("/open-apis/im/v1/messages/{}/reply", {target});
    body = {{"msg_type", "interactive"}, {"content", card}, {"reply_in_thread", !n.TopicRootID.empty()}, {"uuid", uuid}};
  } else {
    const bool chat = !n.ChatID.empty();
    req.url = options_.BaseURL + RequestPath("/open-apis/im/v1/messages?receive_id_type={}", {chat ? "chat_id" : "open_id"});
    body = {{"receive_id", chat ? n.ChatID : receiveID_}, {"msg_type", "interactive"}, {"content", card}, {"uuid", uuid}};
  }
  auto send = [&](const std::string& bearer) {
    req.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json; charset=utf-8"}};
    return HttpDoWithRetry(req, options_.Schedule);
  };
  req.body = JsonDump(body);
  req.timeout = kLarkAPITimeout;
  auto resp = send(token);
  if (!resp) return resp.error();
  auto invalidToken = [](const std::string& text) {
    auto answer = JsonParse(text);
    if (!answer || !answer->is_object()) return false;
    auto it = answer->find("code");
    return it != answer->end() && it->is_number_integer() && it->get<int64_t>() == kLarkInvalidTokenCode;
  };
  for (int n = 0; n < cards::CardRetryPolicy::kInvalidTokenRepeats && invalidToken(resp->body); ++n) {
    auto fresh = refreshTenantToken(token);
    if (!fresh) return Error::Wrap("refresh lark tenant access token", fresh.error());
    token = *fresh;
    resp = send(token);
    if (!resp) return resp.error();
  }
  // A status the HTTP layer repeats came back as its error above.
  if (resp->status > 299) {
    return refusal(Error::New("lark message API returned " + HttpStatusText(resp->status) + ": " +
                              resp->body.substr(0, kErrorBodyLimit)));
  }
  auto parsed = JsonParse(resp->body);
  if (!parsed) return Error::Wrap("invalid lark message response", parsed.error());
  if (!parsed->is_object()) return Error::New("invalid lark message response: not a JSON object");
  int64_t code = 0;
  if (auto it = parsed->find("code"); it != parsed->end()) {
    if (!it->is_number_integer()) return Error::New("invalid lark message response: code is not an integer");
    code = it->get<int64_t>();
  }
  if (code != 0) {
    Error failed = Error::New("lark message API returned code " + std::to_string(code));
    // The message replied to was deleted, or the chat is gone for the bot: a
    // create left pending is dropped, since sending it again fails alike.
    if (IsLarkCardGoneCode(code)) return Error::WithCause(failed.message(), ErrLarkCardGone());
    // A token still refused after its refresh was repeated above.
    return code == kLarkInvalidTokenCode ? failed : refusal(failed);
  }
  Json data = parsed->contains("data") ? (*parsed)["data"] : Json::object();
  WaitingNotificationResult r;
  r.MessageID = TrimUnicodeSpace(JsonText(data, "message_id"));
  if (r.MessageID.empty()) return Error::New("lark message API did not return a message ID");
  r.RootID = JsonText(data, "root_id");
  r.ParentID = JsonText(data, "parent_id");
  remember(n.SessionID, {r.MessageID, r.RootID, r.ParentID});
  return r;
}

Result<WaitingNotificationResult> LarkAppNotifier::updateWaiting(const std::string& card, const WaitingNotification& n) {
  if (Error err = patchMessage(n.MessageID, card)) return err;
  if (!n.Disabled) remember(n.SessionID, {n.MessageID});
  WaitingNotificationResult r;
  r.MessageID = n.MessageID;
  r.Updated = true;
  return r;
}

// ===== platform operations =====

Error LarkAppNotifier::patchMessage(const std::string& message_id, const std::string& card) {
  OpenPlatformAnswer last;
  Error lost;  // a failure no repeat here mends: the layer below repeated it
  int refreshes = 0;
  Error err = RetryWithPauses(
      [&]() -> Error {
        auto a = requestRefreshingToken(Context::Background(), "PATCH", messagePath(message_id),
                                        Json{{"content", card}}, &refreshes);
        if (!a) {
          lost = a.error();
          return Error();
        }
        if (patchShouldRetry(*a)) return OpenPlatformCodeError("lark patch message API", *a);
        last = std::move(*a);
        return Error();
      },
      options_.Schedule.Sleep, 1 + cards::CardRetryPolicy::kRetryAnswerRepeats);
  if (err) return err;
  if (lost) return lost;
  if (last.Code == 0) return Error();
  Error failed = OpenPlatformCodeError("lark patch message API", last);
  if (IsLarkCardGoneCode(last.Code)) return Error::WithCause(failed.message(), ErrLarkCardGone());
  // Repeated already: by the token's refresh, or by the HTTP layer.
  if (last.Code == kLarkInvalidTokenCode || HttpStatusRetried(last.Status)) return failed;
  return refusal(failed);
}

Error LarkAppNotifier::sendCompletionTip(const WaitingNotification& n) {
  std::string text(cards::kCardCompletionTipText);
  if (std::string id = larkNotificationMentionID(n); mention_ && !id.empty()) {
    text = "<at user_id=\"" + id + "\"></at> " + text;
  }
  Json body = {{"msg_type", "text"},
               {"content", JsonDump(Json{{"text", text}})},
               {"reply_in_thread", !n.TopicRootID.empty()},
               {"uuid", LarkRequestUUID(appID_ + ":" + n.MessageID + ":completion")}};
  auto a = requestRefreshingToken(Context::Background(), "POST", RequestPath("/open-apis/im/v1/messages/{}/reply", {n.MessageID}), body);
  if (!a) return a.error();
  if (a->Code != 0) return OpenPlatformCodeError("lark completion reply API", *a);
  return Error();
}

Error LarkAppNotifier::recallMessage(const std::string& message_id) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kRecallAttemptLimit);
  auto a = requestRefreshingToken(ctx, "DELETE", messagePath(message_id), std::nullopt);
  cancel();
  if (!a) return a.error();
  if (a->Code == 0 || a->Code == kLarkMessageGoneCode) return Error();
  return OpenPlatformCodeError("lark recall message API", *a);
}

std::string LarkAppNotifier::larkNotificationMentionID(const WaitingNotification& n) const {
  if (!n.Completed || n.Running || n.Startup || n.BotInput) return "";
  if (std::string id = TrimUnicodeSpace(n.MentionOpenID); !id.empty()) return id;
  if (TrimUnicodeSpaceView(n.ChatID).empty()) return receiveID_;
  return "";
}

Result<OpenPlatformAnswer> LarkAppNotifier::requestWithToken(const Context& ctx, const std::string& method,
                                                             const std::string& path, const std::optional<Json>& body,
                                                             const std::string& token) const {
  if (token.empty()) return client_->Request(ctx, method, path, body);
  if (ctx.Done()) return ctx.Err();
  HttpRequest req;
  req.method = method;
  req.url = options_.BaseURL + path;
  req.headers = {{"Authorization", "Bearer " + token}};
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    req.body = JsonDump(*body);
  }
  req.timeout = AttemptTimeout(ctx);
  auto resp = HttpDoRetryingAnswer(req, options_.Schedule);
  if (!resp) return resp.error();
  auto parsed = JsonParse(resp->body);
  if (!parsed) {
    return Error::New("lark api " + method + " " + path + " returned " + HttpStatusText(resp->status) + ": " +
                      parsed.error().message());
  }
  OpenPlatformAnswer a;
  a.Status = resp->status;
  a.Body = std::move(*parsed);
  if (a.Body.is_object()) {
    if (auto it = a.Body.find("code"); it != a.Body.end() && it->is_number_integer()) a.Code = it->get<int64_t>();
    a.Msg = JsonText(a.Body, "msg");
  }
  return a;
}

Result<OpenPlatformAnswer> LarkAppNotifier::requestRefreshingToken(const Context& ctx, const std::string& method,
                                                                   const std::string& path,
                                                                   const std::optional<Json>& body, int* refreshes) {
  if (!client_) return kNotConfigured;
  int own = 0;
  int& used = refreshes ? *refreshes : own;
  std::string token = tenantTokenSnapshot();
  auto a = requestWithToken(ctx, method, path, body, token);
  while (a && a->Code == kLarkInvalidTokenCode && used < cards::CardRetryPolicy::kInvalidTokenRepeats) {
    ++used;
    auto fresh = refreshTenantToken(token);
    if (!fresh) return Error::Wrap("refresh lark tenant access token", fresh.error());
    token = *fresh;
    a = requestWithToken(ctx, method, path, body, token);
  }
  return a;
}

// ===== tokens =====

Result<std::string> LarkAppNotifier::tenantAccessToken() const {
  return FetchTenantAccessToken(Context::Background(), options_.BaseURL, appID_, appSecret_, options_.Schedule);
}

std::string LarkAppNotifier::tenantTokenSnapshot() const {
  std::shared_lock lk(tokenMu_);
  return tenantToken_;
}

void LarkAppNotifier::rememberTenantToken(const std::string& token) {
  std::string t = TrimUnicodeSpace(token);
  if (t.empty()) return;
  std::unique_lock lk(tokenMu_);
  tenantToken_ = std::move(t);
}

Result<std::string> LarkAppNotifier::refreshTenantToken(const std::string& stale) {
  std::lock_guard lk(tokenRefreshMu_);
  if (std::string cached = tenantTokenSnapshot(); !cached.empty() && cached != stale) return cached;
  auto token = tenantAccessToken();
  if (!token) return token.error();
  std::string t = TrimUnicodeSpace(*token);
  if (t.empty()) return Error::New("lark tenant access token is empty");
  rememberTenantToken(t);
  return t;
}

}  // namespace kivo::lark
