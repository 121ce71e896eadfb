// The per-session switches that the chat side and the session route change
// while the service runs. What they change in a chat is the Feishu/Lark side's.

#include <mutex>
#include <shared_mutex>

#include "session/manager.h"

namespace kivo::session {

using ReadLock = std::shared_lock<WriterPreferringMutex>;

std::shared_ptr<RuntimeSession> Manager::changeStoredSession(const Context& ctx, const std::string& sessionID,
                                                             const std::function<void(Session&)>& change,
                                                             SessionOutcome& reply) {
  // Held across the read and the write: a runtime of this session registers
  // only under the Manager lock, and one that ends stores its end before it
  // leaves the registry, so no revival and no end lands in between and a
  // record read as live is never written back over a dead shell.
  ReadLock lk(mu_);
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) return it->second;
  reply = SessionOutcome{};
  if (!store_) return nullptr;
  auto got = store_->GetSession(ctx, sessionID);
  if (!got) {
    reply.err = got.error();
    return nullptr;
  }
  // Only a session kept live from before a restart of the service, not revived yet.
  if (!got->found || !got->value.Active()) return nullptr;
  Session rec = got->value;
  change(rec);
  rec.UpdatedAt = Now();
  rec.NotificationsAvailable = notificationsAvailableLocked();
  reply = SessionOutcome{rec, true, store_->UpdateSession(ctx, rec)};
  return nullptr;
}

SessionOutcome Manager::UpdateNotifyOnWaiting(const Context& ctx, const std::string& sessionID, bool on) {
  const auto change = [on](Session& s) { s.NotifyOnWaiting = on; };
  SessionOutcome stored;
  auto rt = GetRuntime(sessionID);
  if (!rt) rt = changeStoredSession(ctx, sessionID, change, stored);
  // A stored session has no renderer and no card.
  if (!rt) return stored;
  auto [rec, err] = rt->changeRecord(change);
  // Cards need screen snapshots even when no browser watches: the headless
  // renderer follows the switch whether or not the store took the change.
  if (on) {
    EnsureBrowser(sessionID);
    (void)rt->BeginStartupNotification(rt->NotificationMentionOpenID());  // the card's id is kept by the session itself
  } else {
    StopBrowser(sessionID);
  }
  rec.NotificationsAvailable = NotificationsAvailable();
  return SessionOutcome{rec, true, err};
}

SessionOutcome Manager::ToggleLarkMentionMode(const Context& ctx, const std::string& sessionID) {
  return updateMentionMode(ctx, sessionID, [](Session& s) { s.LarkMentionModeEnabled = !s.LarkMentionModeEnabled; });
}

SessionOutcome Manager::UpdateLarkMentionMode(const Context& ctx, const std::string& sessionID, bool on) {
  return updateMentionMode(ctx, sessionID, [on](Session& s) { s.LarkMentionModeEnabled = on; });
}

SessionOutcome Manager::updateMentionMode(const Context& ctx, const std::string& sessionID,
                                        const std::function<void(Session&)>& change) {
  SessionOutcome reply;
  auto rt = GetRuntime(sessionID);
  if (!rt) rt = changeStoredSession(ctx, sessionID, change, reply);
  if (!rt) return reply;
  auto [rec, err] = rt->changeRecord(change);
  rec.NotificationsAvailable = NotificationsAvailable();
  return SessionOutcome{rec, true, err};
}

SessionOutcome Manager::UpdateAssistantMode(const Context&, const std::string& sessionID, bool on) {
  return updateLiveMode(sessionID, [on](Session& s) { s.AssistantModeEnabled = on; });
}

SessionOutcome Manager::UpdateDeveloperMode(const Context&, const std::string& sessionID, bool on) {
  return updateLiveMode(sessionID, [on](Session& s) { s.DeveloperModeEnabled = on; });
}

// The assistant and developer modes only matter to a session that runs.
SessionOutcome Manager::updateLiveMode(const std::string& sessionID, const std::function<void(Session&)>& change) {
  auto rt = GetRuntime(sessionID);
  if (!rt) return SessionOutcome{};
  auto [rec, err] = rt->changeRecord(change);
  // The live session keeps the new value although the store refused it.
  if (err) return SessionOutcome{{}, false, err};
  return SessionOutcome{rec, true, Error()};
}

}  // namespace kivo::session
