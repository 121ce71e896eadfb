#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/log.h"
#include "common/strings.h"
#include "session/file_paths.h"
#include "session/manager.h"
#include "session/recovery_key.h"

namespace kivo::session {

using ReadLock = std::shared_lock<WriterPreferringMutex>;
using WriteLock = std::unique_lock<WriterPreferringMutex>;

// ===== lists and lookups =====

std::vector<std::shared_ptr<RuntimeSession>> Manager::liveRuntimes() const {
  std::vector<std::shared_ptr<RuntimeSession>> out;
  ReadLock lk(mu_);
  out.reserve(sessions_.size());
  for (const auto& [id, rt] : sessions_) out.push_back(rt);
  return out;
}

namespace {

// The records of the given runtimes, each read under its own session lock
// alone, newest creation first (as the store lists them).
std::vector<Session> NewestFirst(const std::vector<std::shared_ptr<RuntimeSession>>& runtimes) {
  std::vector<Session> out;
  out.reserve(runtimes.size());
  for (const auto& rt : runtimes) out.push_back(rt->Snapshot());
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

}  // namespace

Result<std::vector<Session>> Manager::ListSessions(const Context& ctx) const {
  // The runtimes are taken before the store is read and their records after
  // it: a live record is then never older than the stored one it replaces,
  // and a session that ended in between (its end is stored before it leaves
  // the registry) shows its end.
  const auto runtimes = liveRuntimes();
  std::vector<Session> all;
  if (store_) {
    auto listed = store_->ListSessions(ctx);
    if (!listed) return listed.error();
    all = std::move(*listed);
    // A live session's newest changes (a keystroke's status, an output
    // chunk's) reach the store a moment after they are made, with the store
    // writer's next commit: its runtime's record has them already.
    std::map<std::string, const RuntimeSession*> live;
    for (const auto& rt : runtimes) live.emplace(rt->ID(), rt.get());
    for (auto& s : all) {
      if (auto it = live.find(s.ID); it != live.end()) s = it->second->Snapshot();
    }
  } else {
    all = NewestFirst(runtimes);
  }
  const bool available = NotificationsAvailable();
  const auto options = AvailableAgentOptions();
  std::vector<Session> out;
  for (auto& s : all) {
    if (!s.Active()) continue;
    s.NotificationsAvailable = available;
    std::string want = ToLowerASCII(TrimUnicodeSpace(s.LastAgentID));
    for (const auto& o : options) {
      if (o.ID == want) {
        s.AgentName = o.Label;
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<Found<Session>> Manager::GetSession(const Context& ctx, const std::string& sessionID) const {
  if (auto rt = GetRuntime(sessionID)) return Found<Session>{withNotifications(rt->Snapshot()), true};
  if (!store_) return Found<Session>{};
  auto got = store_->GetSession(ctx, sessionID);
  if (!got) return got.error();
  if (!got->found || !got->value.Active()) return Found<Session>{};
  return Found<Session>{withNotifications(got->value), true};
}

std::shared_ptr<RuntimeSession> Manager::GetRuntime(const std::string& sessionID) const {
  ReadLock lk(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? nullptr : it->second;
}

Result<Found<std::string>> Manager::Output(const Context& ctx, const std::string& sessionID) const {
  if (auto rt = GetRuntime(sessionID)) return Found<std::string>{rt->OutputSnapshot(), true};
  if (!store_) return Found<std::string>{};
  auto got = store_->GetSession(ctx, sessionID);
  if (!got) return got.error();
  if (!got->found) return Found<std::string>{};
  // Ended sessions too: their output stays readable until they are deleted.
  auto out = store_->Output(ctx, sessionID);
  if (!out) return out.error();
  return Found<std::string>{std::move(*out), true};
}

// ===== deletion =====

Error Manager::DeleteSession(const Context& ctx, const std::string& sessionID) {
  std::shared_ptr<RuntimeSession> rt;
  {
    WriteLock lk(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      rt = it->second;
      sessions_.erase(it);
    }
    larkAgentContexts_.erase(sessionID);
    ++deleting_[sessionID];
    ++deletions_[sessionID];
  }
  // The token names the session's recovery folder: read it before the record goes.
  std::string token;
  if (rt) {
    token = rt->Snapshot().RecoveryKey;
  } else if (store_) {
    // An ended session too: its folder stays on disk until it is deleted.
    auto got = store_->GetSession(ctx, sessionID);
    if (got && got->found) token = got->value.RecoveryKey;
  }
  // Closing runs the session-ended hook, so never under the Manager lock.
  if (rt) rt->Close();
  Error err;
  if (store_) err = store_->DeleteSession(ctx, sessionID);
  // The folder holds the private agent home, with the token in its files;
  // while the record stays (a failed delete) the session still needs it.
  if (!err) removeRecoveryDir(sessionID, token);
  if (!err) {
    if (auto registry = messageRegistry()) registry->ForgetSession(sessionID);
    std::shared_ptr<WaitingNotifier> notifier = Notifier();
    if (auto* cards = notifier ? notifier->LarkCards() : nullptr) cards->ForgetSession(sessionID);
    SessionHook deleted;
    {
      ReadLock lk(mu_);
      deleted = onSessionDeleted_;
    }
    if (deleted) deleted(sessionID);
  }
  {
    WriteLock lk(mu_);
    if (auto it = deleting_.find(sessionID); it != deleting_.end() && --it->second == 0) deleting_.erase(it);
  }
  return err;
}

void Manager::removeRecoveryDir(const std::string& sessionID, const std::string& token) const {
  const std::string key = TrimUnicodeSpace(token);
  if (TrimUnicodeSpace(recoveryBaseDir_).empty() || key.empty()) return;
  // A token of another form (a damaged or foreign record) could name any path.
  if (!IsRecoveryKey(key)) {
    log::Printf("recovery folder of session={} not removed: the token has an unexpected form", sessionID);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(JoinPath(recoveryBaseDir_, key), ec);
  if (ec) log::Printf("recovery folder of session={} not removed: {}", sessionID, ec.message());
  if (agents_) agents_->SessionDeleted(recoveryBaseDir_, key);
}

// ===== quick commands =====

Result<std::vector<QuickCommand>> Manager::ListQuickCommands(const Context& ctx) const {
  if (!store_) return std::vector<QuickCommand>{};
  return store_->ListQuickCommands(ctx);
}

Result<QuickCommand> Manager::CreateQuickCommand(const Context& ctx, const std::string& name,
                                              const std::string& text) {
  const TimePoint now = Now();
  QuickCommand q;
  q.ID = "qc-" + std::to_string(UnixNano(now));
  q.Name = TrimUnicodeSpace(name);
  q.Text = text;
  q.CreatedAt = now;
  if (q.Name.empty() || TrimUnicodeSpace(text).empty()) {
    return Error::New("name and text are required");
  }
  // Quick commands live only in the store; without one nothing could keep them.
  if (!store_) return Error::New("quick commands need a session store");
  if (Error err = store_->CreateQuickCommand(ctx, q)) return err;
  return q;
}

Error Manager::DeleteQuickCommand(const Context& ctx, const std::string& id) {
  if (!store_) return Error();
  return store_->DeleteQuickCommand(ctx, id);
}

// ===== contact bindings =====

Result<Found<LarkContactBinding>> Manager::GetLarkContactBinding(const Context& ctx,
                                                                 const std::string& senderOpenID) const {
  if (!store_) return Found<LarkContactBinding>{};
  return store_->GetLarkContactBinding(ctx, TrimUnicodeSpace(senderOpenID));
}

Error Manager::UpsertLarkContactBinding(const Context& ctx, const LarkContactBinding& b) {
  if (!store_) return Error();
  return store_->UpsertLarkContactBinding(ctx, b);
}

Error Manager::DeactivateLarkContactBinding(const Context& ctx, const std::string& senderOpenID) {
  if (!store_) return Error();
  return store_->DeactivateLarkContactBinding(ctx, TrimUnicodeSpace(senderOpenID));
}

// ===== chat bindings =====

SessionOutcome Manager::BindLarkChat(const Context& ctx, const std::string& sessionID, const std::string& chatID) {
  const std::string chat = TrimUnicodeSpace(chatID);
  auto remember = [&](const Session& s) {
    if (chat.empty() || !s.LarkTopicRootID.empty()) return;
    if (auto registry = messageRegistry()) registry->RememberChat(chat, s.ID);
  };
  SessionOutcome stored;
  auto rt = GetRuntime(sessionID);
  if (!rt) rt = changeStoredSession(ctx, sessionID, [&](Session& s) { s.LarkChatID = chat; }, stored);
  if (!rt) {
    if (stored.found && !stored.err) remember(stored.session);
    return stored;
  }
  auto [rec, err] = rt->bindLarkChat(chat);
  if (err) return SessionOutcome{rec, true, err};
  remember(rec);
  return SessionOutcome{rec, true, Error()};
}

Result<Found<Session>> Manager::FindSessionByLarkChatID(const Context& ctx, const std::string& chatID) const {
  const std::string chat = TrimUnicodeSpace(chatID);
  if (chat.empty()) return Found<Session>{};
  auto matches = [&](const Session& s) { return s.LarkChatID == chat && s.LarkTopicRootID.empty() && s.Active(); };
  auto found = [&](Session s) {
    if (auto registry = messageRegistry()) registry->RememberChat(chat, s.ID);
    return Found<Session>{withNotifications(std::move(s)), true};
  };
  const auto runtimes = liveRuntimes();
  std::set<std::string> liveIDs;
  for (const auto& rt : runtimes) liveIDs.insert(rt->ID());
  for (Session& s : NewestFirst(runtimes)) {
    if (matches(s)) return found(std::move(s));
  }
  if (!store_) return Found<Session>{};
  auto listed = store_->ListSessions(ctx);
  if (!listed) return listed.error();
  for (auto& s : *listed) {
    // A live session was judged by its runtime's record, which may have
    // changed since the store's copy was committed.
    if (liveIDs.count(s.ID) != 0 || !matches(s)) continue;
    return found(std::move(s));
  }
  return Found<Session>{};
}

std::string Manager::LatestLarkChatID() const {
  for (const Session& s : NewestFirst(liveRuntimes())) {
    if (!TrimUnicodeSpace(s.LarkChatID).empty()) return s.LarkChatID;
  }
  return "";
}

// ===== retirement and shutdown =====

Error Manager::Retire(const Context& ctx, const std::function<Error()>& check, bool removeStored) {
  // Creations and revivals in progress finish first; later ones wait, then refuse.
  std::unique_lock<WriterPreferringMutex> life(lifecycle_);
  if (check) {
    if (auto err = check()) return err;
  }
  retired_ = true;
  std::map<std::string, std::shared_ptr<RuntimeSession>> old;
  {
    WriteLock lk(mu_);
    old.swap(sessions_);
    larkAgentContexts_.clear();
  }
  for (auto& [id, rt] : old) rt->Close();
  if (removeStored && store_) return store_->DeleteAllSessions(ctx);
  return Error();
}

bool Manager::Retired() {
  std::shared_lock<WriterPreferringMutex> life(lifecycle_);
  return retired_;
}

void Manager::Shutdown() {
  std::map<std::string, std::shared_ptr<RuntimeSession>> live;
  {
    WriteLock lk(mu_);
    live.swap(sessions_);
  }
  for (auto& [id, rt] : live) rt->closeForShutdown();
  // One deadline for all: the hang-up reached every shell at once.
  const auto until = std::chrono::steady_clock::now() + shutdownHangupWait_;
  for (auto& [id, rt] : live) {
    if (rt->AwaitExitUntil(until)) continue;
    log::Printf("session={} shell ignored the hang-up; killing its process group", id);
    rt->killShell();
    rt->AwaitExit();
  }
  // Every chunk and record handed over is in the store before it is closed.
  if (storeWriter_) (void)storeWriter_->Flush();  // at the stop there is nobody left to tell; the writer logs it
}

}  // namespace kivo::session
