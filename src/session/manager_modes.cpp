// The per-session switches that the chat side and the session route change
// while the service runs. What they change in a chat is the Feishu/Lark side's.

#include "session/manager.h"

namespace kivo::session {

namespace {

using Change = std::function<void(Session&)>;

// A session kept live in the store from before a restart of the service, and
// not revived yet, changes in the store alone: it has no renderer and no card.
SessionOutcome ChangeStoredSession(const Context& ctx, const Manager& m, Store* store, const std::string& sessionID,
                                 const Change& change) {
  auto found = m.GetSession(ctx, sessionID);
  if (!found) return SessionOutcome{{}, false, found.error()};
  if (!found->found) return SessionOutcome{};
  Session rec = found->value;
  change(rec);
  rec.UpdatedAt = Now();
  Error err;
  if (store != nullptr) err = store->UpdateSession(ctx, rec);
  return SessionOutcome{rec, true, err};
}

}  // namespace

SessionOutcome Manager::UpdateNotifyOnWaiting(const Context& ctx, const std::string& sessionID, bool on) {
  const Change change = [on](Session& s) { s.NotifyOnWaiting = on; };
  auto rt = GetRuntime(sessionID);
  if (!rt) return ChangeStoredSession(ctx, *this, store_.get(), sessionID, change);
  auto [rec, err] = rt->changeRecord(change);
  // Cards need screen snapshots even when no browser watches: the headless
  // renderer follows the switch whether or not the store took the change.
  if (on) {
    EnsureBrowser(sessionID);
    (void)rt->beginStartupNotification(rt->NotificationMentionOpenID());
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
  if (auto rt = GetRuntime(sessionID)) {
    auto [rec, err] = rt->changeRecord(change);
    reply = SessionOutcome{rec, true, err};
  } else {
    reply = ChangeStoredSession(ctx, *this, store_.get(), sessionID, change);
    if (!reply.found) return reply;
  }
  reply.session.NotificationsAvailable = NotificationsAvailable();
  return reply;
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
