// What a chat message that passed the intake is, and where it goes: a repeat
// is dropped, the replied-to message becomes context, "/t" opens a topic, a
// private message may go to the contact assistant, attachments are
// downloaded, a text completes pending files, a start command makes a named
// session, "/stop" and "/c" act on the session, and anything else is typed
// into its session (found, revived or made) or waits in its queue.

#include "cards/launch_guard.h"
#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "lark/pipeline_text.h"
#include "lark/topic_command.h"
#include "screen/email_redaction.h"
#include "session/manager.h"

namespace kivo::lark {

LarkRouteResult LarkMessageRouter::RouteIncomingWithContext(const LarkCallContext& call, const std::string& text,
                                                            const std::vector<LarkAttachmentRef>& attachments,
                                                            const std::optional<LarkReferencedContext>& referenced,
                                                            LarkRouteContext rc) {
  auto registry = Registry();
  if (!rc.MessageID.empty() && !rc.SenderType.empty()) registry->RememberInput(rc.MessageID, rc.SenderType);
  LarkCallContext ctx = call;
  ctx.TopicReply = rc.TopicReply();
  rc = PrepareAssistantRoute(ctx, text, rc);
  const std::string withoutMentions = CleanLarkMentionKeys(text, rc.Mentions);
  if (auto [sid, ignored] = ShouldIgnoreForMentionMode(ctx, withoutMentions, rc); ignored) return {sid, Error()};
  // The reaction above and the registry entry happen for a repeat too; only
  // the first delivery acts.
  if (isRepeat(rc.MessageID)) return {};

  LarkResolvedInput resolved =
      ResolveReferencedIncoming(ctx, withoutMentions, attachments, rc.ParentID, bridge_->ReferencedMessagesSeam());
  // A caller that read the replied-to message already passes it in.
  if (!resolved.Referenced && referenced) resolved.Referenced = referenced;
  const std::string messageText = CleanLarkText(resolved.Text);
  LarkIncomingMessage in{resolved.Text, resolved.Attachments, resolved.Referenced, rc};

  if (LarkTopicCommand topic = ParseLarkTopicCommand(messageText); topic.IsTopic) {
    return CreateTopicSession(ctx, topic.Question, in);
  }
  if (!TrimUnicodeSpace(rc.ThreadID).empty()) {
    auto topic = FindTopicSession(ctx, rc.ChatID, rc.RootID, rc.ThreadID);
    if (!topic) return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kTopicUnboundText)};
    // Found once: every later step of this message takes it from here.
    rc.TopicSessionID = in.RC.TopicSessionID = topic->ID;
  }

  std::vector<std::string> pieces = SplitLarkPipeline(messageText);
  const std::string commandText = pieces.empty() ? std::string() : pieces.front();
  if (resolved.Referenced) {
    if (pieces.empty()) {
      pieces.push_back(FormatLarkReferencedInput(resolved.Referenced, ""));
    } else {
      pieces.front() = FormatLarkReferencedInput(resolved.Referenced, pieces.front());
    }
  }
  const LarkStartCommand start = bridge_->ParseLarkStartCommand(commandText);

  // The whole text decides whether a private message is the assistant's; the
  // first piece alone whether it starts a session.
  if (ContactAssistantEnabled(rc) && !bridge_->ParseLarkStartCommand(messageText).IsStart) {
    return RouteDirectContactMessage(ctx, in, pieces);
  }
  if (!resolved.Attachments.empty()) {
    return RouteAttachments(ctx, messageText, pieces, resolved.Attachments, rc, rc.MessageID);
  }
  if (pieces.empty()) return {};

  Resolution resolution = resolveSession(ctx, commandText, rc);
  if (!resolution.SessionID.empty() && bridge_->PendingFiles().HasPendingFiles(resolution.SessionID)) {
    // Waiting files do not open a session to a sender who may not reach it.
    Error replyErr;
    if (resolution.FromAnotherChat && refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
    return routePendingFilesInput(ctx, resolution.SessionID, pieces, commandText, rc);
  }
  if (start.IsStart && rc.AssistantName.empty()) {
    if (ctx.TopicReply.value_or(false)) return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kStartInTopicText)};
    Error replyErr;
    if (refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
    return routeStartCommand(ctx, start, pieces, rc);
  }

  if (resolution.FromAnotherChat) {
    Error replyErr;
    if (refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
  }

  if (rc.AssistantName.empty() && IsLarkSlashCommand(commandText, "stop")) {
    return routeStop(ctx, resolution.SessionID, rc);
  }
  if (rc.AssistantName.empty() && IsLarkSlashCommand(commandText, "c")) {
    Error replyErr;
    if (refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
    return routeRawContent(ctx, resolution.SessionID, rc);
  }
  return routeInput(ctx, resolution, pieces, commandText, rc);
}

LarkRouteResult LarkMessageRouter::routeStop(const LarkCallContext& ctx, const std::string& session_id,
                                             const LarkRouteContext& rc) {
  if (session_id.empty()) return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionNotFoundText)};
  auto rt = manager_ ? manager_->GetRuntime(session_id) : nullptr;
  if (!rt) return {session_id, bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionOfflineText)};
  rt->SetNotificationMentionOpenID(rc.NotificationMentionOpenID());
  if (Error err = rt->WriteInput("\x03")) return {session_id, err};
  rememberMessageIDs(session_id, rc);
  notifyInputRunning(session_id);
  return {session_id, Error()};
}

LarkRouteResult LarkMessageRouter::routeRawContent(const LarkCallContext& ctx, const std::string& session_id,
                                                   const LarkRouteContext& rc) {
  if (session_id.empty()) return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionNotFoundText)};
  auto rt = manager_ ? manager_->GetRuntime(session_id) : nullptr;
  if (!rt) return {session_id, bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionOfflineText)};
  // The round's text goes out whole (no length cut), but like every screen
  // text that leaves for a chat, without e-mail addresses and never showing
  // the shell's set-up line or the session's token.
  std::string content = rt->CurrentRoundRawContent();
  if (bridge_->Seams().replyText && !rc.MessageID.empty()) {
    std::string reply = TrimUnicodeSpace(content).empty()
                            ? std::string(kNoRoundContentText)
                            : cards::GuardLaunchEnvironment(screen::SanitizeForLarkAudit(content),
                                                            rt->Snapshot().RecoveryKey);
    if (Error err = bridge_->ReplyLarkRawText(ctx, rc.MessageID, reply)) return {session_id, err};
  }
  rememberMessageIDs(session_id, rc);
  return {session_id, Error()};
}

LarkRouteResult LarkMessageRouter::routeInput(const LarkCallContext& ctx, Resolution resolved,
                                              const std::vector<std::string>& pieces,
                                              const std::string& command_text, const LarkRouteContext& rc) {
  std::shared_ptr<session::RuntimeSession> rt;
  LarkRouteResult target = liveRuntimeForInput(ctx, resolved.SessionID, rc, command_text, rt);
  if (!rt) return target;
  const std::string sid = target.SessionID;
  manager_->EnsureBrowser(sid);
  if (Error err = NameUntitledTopic(ctx, rt, command_text)) return {sid, err};
  auto typed = typeOrQueueInputs(rt, sid, pieces, rc.NotificationMentionOpenID(), rc, messageIDsOf(rc), command_text);
  return {sid, typed ? Error() : typed.error()};
}

LarkRouteResult LarkMessageRouter::liveRuntimeForInput(const LarkCallContext& ctx, const std::string& session_id,
                                                       const LarkRouteContext& rc, const std::string& command_text,
                                                       std::shared_ptr<session::RuntimeSession>& rt) {
  rt.reset();
  if (!manager_) return {"", Error::New("session manager is unavailable")};
  std::string sid = session_id;
  if (sid.empty()) {
    Error replyErr;
    if (refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
    auto made = createForUnboundChat(ctx, rc, command_text);
    if (!made) return {"", made.error()};
    sid = *made;
  }

  LarkRouteRuntime live = EnsureRouteRuntime(ctx, sid, rc);
  if (live.Err) return {sid, live.Err};
  if (live.Ok && live.Runtime) {
    rt = live.Runtime;
    return {sid, Error()};
  }
  // The session is gone for good: a new one takes its name.
  Error replyErr;
  if (refuseUnlessDeveloper(ctx, rc, replyErr)) return {"", replyErr};
  session::SessionOutcome replaced = CreateLarkSessionForMessage(ctx, sid, rc);
  if (replaced.err) return {"", replaced.err};
  sid = replaced.session.ID;
  rt = manager_->GetRuntime(sid);
  if (!rt) return {sid, Error::New("runtime not found")};
  return {sid, Error()};
}

Result<bool> LarkMessageRouter::typeOrQueueInputs(const std::shared_ptr<session::RuntimeSession>& rt,
                                                  const std::string& session_id,
                                                  const std::vector<std::string>& inputs, const std::string& mention,
                                                  const LarkRouteContext& cards,
                                                  const std::vector<std::string>& remembered,
                                                  const std::string& summary_text, bool may_queue) {
  if (inputs.empty()) return Error::New("no input to type");
  // Recorded before anything is typed or queued: the frame is answered when
  // this returns, and what waits must outlive the process.
  journalAccepted(session_id, inputs, mention, cards);
  if (may_queue && enqueueInputIfRuntimeBusy(rt, session_id, inputs, mention, cards)) {
    Registry()->Remember(session_id, remembered);
    return true;
  }
  queue_.Enqueue(session_id, std::vector<std::string>(inputs.begin() + 1, inputs.end()), mention, false, &cards);
  Error typed = rt->SubmitStructuredInputWithMention(inputs.front(), mention, {cards.MessageID});
  // A failed typing is not tried again, here or after a restart.
  journalInputDone(cards.MessageID, inputs.front());
  if (typed) return typed;
  scheduleAutoSummary(rt, summary_text);
  Registry()->Remember(session_id, remembered);
  notifyInputRunning(session_id);
  return false;
}

std::shared_ptr<std::mutex> LarkMessageRouter::chatCreationLock(const std::string& chat_id) {
  std::lock_guard lk(mu_);
  for (auto it = chatCreation_.begin(); it != chatCreation_.end();) {
    it = it->second.expired() ? chatCreation_.erase(it) : std::next(it);
  }
  auto& weak = chatCreation_[chat_id];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    weak = lock;
  }
  return lock;
}

Result<std::string> LarkMessageRouter::createForUnboundChat(const LarkCallContext& ctx, const LarkRouteContext& rc,
                                                            const std::string& command_text) {
  const std::string chat = TrimUnicodeSpace(rc.ChatID);
  if (chat.empty()) {
    session::SessionOutcome made = CreateImplicitLarkSessionForMessage(ctx, rc);
    if (made.err) return made.err;
    return made.session.ID;
  }
  auto lock = chatCreationLock(chat);
  std::lock_guard creating(*lock);
  // A message that waited here finds the session the one before it made.
  if (std::string sid = resolveSession(ctx, command_text, rc).SessionID; !sid.empty()) return sid;
  session::SessionOutcome made = CreateImplicitLarkSessionForMessage(ctx, rc);
  if (made.err) return made.err;
  // A session that lives in a chat of its own is still this chat's session,
  // so the chat's next messages reach it rather than making another.
  if (TrimUnicodeSpace(made.session.LarkChatID) != chat) Registry()->RememberChat(chat, made.session.ID);
  return made.session.ID;
}

bool LarkMessageRouter::enqueueInputIfRuntimeBusy(const std::shared_ptr<session::RuntimeSession>& rt,
                                                  const std::string& session_id,
                                                  const std::vector<std::string>& pieces, const std::string& mention,
                                                  const LarkRouteContext& rc) {
  if (!rt || session_id.empty() || pieces.empty() || !rt->ShouldQueueInputWhileRunning()) return false;
  const bool starting = rt->DiscardingStartupNotifications();
  const bool menu = rt->TerminalMenuActive();
  // Digits answer the agent's question at once, without Enter.
  if (!starting && !menu && IsLarkDigitsOnly(pieces.front())) return false;
  if (menu && !starting) {
    queue_.Enqueue(session_id, pieces, mention, false, &rc);
    return true;
  }
  rt->SetNotificationMentionOpenID(mention);
  rt->SetNotificationAssistantName(rc.AssistantName);
  if (starting) {
    (void)rt->BeginStartupNotification(mention);
    queue_.Enqueue(session_id, pieces, mention, true, &rc);
  } else {
    rt->MarkStructuredInputActivity(pieces.front());
    queue_.Enqueue(session_id, pieces, mention, false, &rc);
    rt->NotifyInputRunning();
  }
  log::Printf("lark reply bridge queued input session={} parts={} reason=runtime_running", session_id, pieces.size());
  return true;
}

void LarkMessageRouter::notifyInputRunning(const std::string& session_id) {
  if (!manager_ || session_id.empty()) return;
  if (auto rt = manager_->GetRuntime(session_id)) rt->NotifyInputRunning();
}

void LarkMessageRouter::rememberMessageIDs(const std::string& session_id, const LarkRouteContext& rc) {
  Registry()->Remember(session_id, messageIDsOf(rc));
}

std::vector<std::string> LarkMessageRouter::messageIDsOf(const LarkRouteContext& rc) {
  return {rc.MessageID, rc.ParentID, rc.RootID};
}

}  // namespace kivo::lark
