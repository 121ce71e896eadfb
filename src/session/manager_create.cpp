#include <mutex>
#include <shared_mutex>

#include "common/agent_kind.h"
#include "common/strings.h"
#include "common/log.h"
#include "common/shell_quote.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/agent_recovery.h"
#include "session/manager.h"
#include "session/recovery_key.h"
#include "session/service_credentials.h"

namespace kivo::session {

using ReadLock = std::shared_lock<WriterPreferringMutex>;
using WriteLock = std::unique_lock<WriterPreferringMutex>;

namespace {

const char kRetired[] = "机器人已删除";
// While an agent starts, chat input that arrives meanwhile waits in a queue.
constexpr auto kInputQueueWindow = std::chrono::seconds(30);

}  // namespace

// ===== helpers =====

bool Manager::notificationsAvailableLocked() const { return notifier_ && notifier_->Available(); }

Session Manager::withNotifications(Session s) const {
  s.NotificationsAvailable = NotificationsAvailable();
  return s;
}

LaunchEnvironment Manager::launchEnvironment(const Session& s) const {
  LaunchEnvironment env = WithoutServiceCredentials();
  const std::string hook = AgentTurnHookURL();
  const std::string token = TrimUnicodeSpace(s.RecoveryKey);
  const bool hookVariables = !hook.empty() && !token.empty();
  // The typed set-up line names the session's Claude home through the token's
  // variable, so the token is there whenever that home is.
  const bool tokenVariable = hookVariables || (!token.empty() && !SessionClaudeHome(s).empty());
  if (hookVariables) {
    env.set.push_back("KIVO_API_URL=" + hook);
    env.set.push_back("KIVO_SESSION_ID=" + s.ID);
  } else {
    // Variables inherited from an outer session would name the wrong one.
    env.unset.emplace_back("KIVO_API_URL");
    env.unset.emplace_back("KIVO_SESSION_ID");
  }
  if (tokenVariable) {
    env.set.push_back("KIVO_SESSION_TOKEN=" + token);
  } else {
    env.unset.emplace_back("KIVO_SESSION_TOKEN");
  }
  return env;
}

RecoveryContext Manager::RecoveryContextFor(const Session& s) const {
  RecoveryContext ctx;
  ctx.default_working_dir = DefaultWorkingDir();
  ctx.agent_options = AvailableAgentOptions();
  ctx.claude_home = SessionClaudeHome(s);
  ctx.codex_home = DefaultCodexHome();
  ctx.trae_home = DefaultTraeHome();
  return ctx;
}

void Manager::Unregister(const std::string& id, const RuntimeSession* runtime) {
  WriteLock lk(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && it->second.get() == runtime) sessions_.erase(it);
}

void Manager::dropRuntime(const std::shared_ptr<RuntimeSession>& rt) {
  Unregister(rt->ID(), rt.get());
  rt->Close();
}

// ===== creation =====

SessionOutcome Manager::CreateSession(const Context& ctx, const std::string& name) {
  Session tmpl;
  tmpl.LastCWD = DefaultSessionWorkspaceDir();
  return CreateSessionFromTemplate(ctx, name, tmpl, DefaultAgent());
}

Result<std::string> Manager::nextSessionID(const Context& ctx) {
  for (;;) {
    std::string id = "sess-" + std::to_string(idCounter_.fetch_add(1) + 1);
    if (!store_) return id;
    auto got = store_->GetSession(ctx, id);
    if (!got) return got.error();
    if (!got->found) return id;
  }
}

SessionOutcome Manager::CreateSessionFromTemplate(const Context& ctx, const std::string& name, const Session& tmpl,
                                    const AgentConfig& agent) {
  // Held to the end, set-up lines included: Retire waits for this creation.
  ReadLock life(lifecycle_);
  if (retired_) return SessionOutcome{{}, false, Error::New(kRetired)};
  const std::string trimmed = TrimUnicodeSpace(name);
  if (trimmed.empty()) return SessionOutcome{{}, false, Error::New("session name is required")};

  const TimePoint now = Now();
  auto id = nextSessionID(ctx);
  if (!id) return SessionOutcome{{}, false, id.error()};
  auto key = NewRecoveryKey();
  if (!key) return SessionOutcome{{}, false, key.error()};

  Session rec = NewSessionRecord();
  rec.ID = *id;
  rec.Name = trimmed;
  rec.CreatedAt = now;
  rec.UpdatedAt = now;
  rec.RecoveryKey = *key;
  rec.LastCWD = tmpl.LastCWD;
  rec.LarkChatID = tmpl.LarkChatID;
  rec.LarkTopicRootID = tmpl.LarkTopicRootID;
  rec.LarkThreadID = tmpl.LarkThreadID;
  rec.LarkMentionModeEnabled = tmpl.LarkMentionModeEnabled;
  rec.DeveloperModeEnabled = tmpl.DeveloperModeEnabled;

  // The launch context must never end: the shell is bound to it for its life.
  auto handle = launcher_->Launch(Context::Background(), launchEnvironment(rec));
  if (!handle) {
    rec.Status = SessionStatus::kFailed;
    rec.Live = false;
    rec.ExitCode = 1;
    return SessionOutcome{rec, false, handle.error()};
  }

  const std::string agentCommand = TrimUnicodeSpace(agent.Command);
  RuntimeSession::Init init;
  init.host = weak_from_this();
  init.storeWriter = storeWriter_;
  init.record = rec;
  init.handle = *handle;
  init.nextSeq = 0;
  init.inputQueueUntil = now + kInputQueueWindow;
  init.startupPhase = agentCommand.empty() ? cards::StartupCardPhase::kNone : cards::StartupCardPhase::kAgentStarting;
  init.exitOutputDrain = exitOutputDrain_;
  auto rt = RuntimeSession::Make(std::move(init));

  if (store_) {
    if (auto err = store_->CreateSession(ctx, rec)) {
      rt->discard();
      return SessionOutcome{{}, false, err};
    }
  }
  {
    WriteLock lk(mu_);
    sessions_[rec.ID] = rt;
  }
  // The reader runs before anything is typed, so the echo of every set-up
  // line is part of the session's output.
  rt->startWorkers();
  rt->runRecoveryEnvironmentSetup();
  rt->runPreStartCommand();
  if (!agentCommand.empty()) {
    const std::string dir = ShellQuote(rec.LastCWD);
    (void)rt->writeLine("mkdir -p " + dir);  // a terminal that refuses a write has ended
    rt->RecordShellCommandForRecovery("cd " + dir);
    (void)rt->writeLine("cd " + dir);  // a terminal that refuses a write has ended
    rt->ConfigureAgentForRecovery(agent);
    rt->prepareAgentWorkspaceTrust(agentCommand);
    auto line = rt->agentLaunchCommand(agentCommand);
    if (!line) {
      dropRuntime(rt);
      return SessionOutcome{{}, false, line.error()};
    }
    (void)rt->writeLine(*line);  // a terminal that refuses a write has ended
    rec = rt->Snapshot();
  }
  return SessionOutcome{withNotifications(rec), true, Error()};
}

// ===== revival =====

RecoverReply Manager::RecoverRuntime(const Context& ctx, const std::string& sessionID) {
  ReadLock life(lifecycle_);
  if (retired_) return RecoverReply{nullptr, {}, false, Error::New(kRetired)};

  int64_t deletionsSeen = 0;
  {
    std::shared_ptr<RuntimeSession> live;
    {
      ReadLock lk(mu_);
      if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
        live = it->second;
      } else {
        // A session being deleted is not brought back by a message that
        // arrives meanwhile.
        if (deleting_.count(sessionID) != 0) return RecoverReply{};
        if (auto d = deletions_.find(sessionID); d != deletions_.end()) deletionsSeen = d->second;
      }
    }
    if (live) return RecoverReply{live, withNotifications(live->Snapshot()), true, Error()};
  }
  if (!store_) return RecoverReply{};

  auto got = store_->GetSession(ctx, sessionID);
  if (!got) return RecoverReply{nullptr, {}, false, got.error()};
  if (!got->found) return RecoverReply{};
  Session rec = got->value;
  if (!rec.Active()) return RecoverReply{nullptr, rec, false, Error()};

  if (TrimUnicodeSpace(rec.RecoveryKey).empty()) {
    auto key = NewRecoveryKey();
    if (!key) return RecoverReply{nullptr, rec, true, key.error()};
    rec.RecoveryKey = *key;
  }
  if (TrimUnicodeSpace(rec.LastCWD).empty()) rec.LastCWD = DefaultWorkingDir();

  if (agents_) {
    auto prepared = agents_->PrepareCodexRecovery(rec);
    if (prepared) {
      rec = *prepared;
    } else {
      log::Printf("codex recovery migration skipped session={}: {}", sessionID, prepared.error().message());
    }
  }
  rec = NormalizeTraeRecovery(std::move(rec));
  const bool namedClaudeConversation = !ClaudeResumeSessionID(rec.LastAgentResumeCommand).empty();
  rec = NormalizeViruzRecoveryCommands(std::move(rec));
  if ((ParseAgentKind(rec.LastAgentID) == AgentKind::Viruz || ParseAgentKind(rec.LastAgentKind) == AgentKind::Viruz) &&
      !namedClaudeConversation) {
    rec.LastAgentResumeCommand = rec.LastAgentStartCommand;
  }

  auto handle = launcher_->Launch(Context::Background(), launchEnvironment(rec));
  if (!handle) return RecoverReply{nullptr, rec, true, handle.error()};

  const TimePoint now = Now();
  rec.Live = true;
  rec.Status = SessionStatus::kRunning;
  rec.ExitCode.reset();
  rec.UpdatedAt = now;
  const bool resumeAgent =
      rec.LastMode == SessionMode::kAgent && !TrimUnicodeSpace(rec.LastAgentResumeCommand).empty();

  RuntimeSession::Init init;
  init.host = weak_from_this();
  init.storeWriter = storeWriter_;
  init.record = rec;
  init.handle = *handle;
  // Chunks of the revived shell sort after everything stored before.
  init.nextSeq = UnixNano(now);
  init.inputQueueUntil = resumeAgent ? now + kInputQueueWindow : TimePoint{};
  init.startupPhase = resumeAgent ? cards::StartupCardPhase::kAgentStarting : cards::StartupCardPhase::kNone;
  init.exitOutputDrain = exitOutputDrain_;
  auto rt = RuntimeSession::Make(std::move(init));

  {
    WriteLock lk(mu_);
    // Another revival may have won meanwhile: one shell per session.
    if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
      auto winner = it->second;
      lk.unlock();
      rt->discard();
      return RecoverReply{winner, withNotifications(winner->Snapshot()), true, Error()};
    }
    auto d = deletions_.find(sessionID);
    if (deleting_.count(sessionID) != 0 || (d != deletions_.end() && d->second != deletionsSeen)) {
      lk.unlock();
      rt->discard();
      return RecoverReply{};
    }
    sessions_[sessionID] = rt;
  }
  // Through the runtime's ordered writes: a change made through the runtime
  // since it was registered is not overwritten by this older copy.
  if (auto err = rt->persistCurrent(ctx)) {
    dropRuntime(rt);
    return RecoverReply{nullptr, rec, true, err};
  }
  rt->startWorkers();
  rt->runRecoveryEnvironmentSetup();
  rt->runRecoveryCommand();
  // With notifications on, the card engine starts the start-up card here on a
  // thread of its own.
  return RecoverReply{rt, withNotifications(rt->Snapshot()), true, Error()};
}

}  // namespace kivo::session
