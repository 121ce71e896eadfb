// What a chat message that passed the intake is, and where it goes: a repeat
// is dropped, the replied-to message becomes context, "/t" opens a topic, a
// private message may go to the contact assistant, attachments are
// downloaded, a text completes pending files, a start command makes a named
// session, "/stop" and "/c" act on the session, and anything else is typed
// into its session (found, revived or made) or waits in its queue.

#include "cards/launch_guard.h"
#include "common/log.h"
#include "common/strings.h"
#include "lark/message_action.h"
#include "lark/message_router.h"
#include "lark/pipeline_text.h"
#include "lark/topic_command.h"
#include "screen/email_redaction.h"
#include "session/manager.h"

namespace kivo::lark {

// Gathers facts about the message into LarkActionFacts, lets DecideLarkMessageAction pick one
// action from them, and hands over to the matching route. A repeat yields an empty result: no
// session and no error. rc is taken by value because the topic session found on the way is written
// into it for the later steps.
LarkRouteResult LarkMessageRouter::RouteIncomingWithContext(const LarkCallContext& call, const std::string& text,
                                                            const std::vector<LarkAttachmentRef>& attachments,
                                                            const std::optional<LarkReferencedContext>& referenced,
                                                            LarkRouteContext rc) {
  auto registry = Registry();
  if (!rc.MessageID.empty() && !rc.SenderType.empty()) registry->RememberInput(rc.MessageID, rc.SenderType);
  LarkCallContext ctx = call;
  // Set on a copy of the caller's context, so the replies and sessions made below through ctx
  // carry this message's topic setting while the caller's context stays as it was.
  ctx.TopicReply = rc.TopicReply();
  const std::string withoutMentions = CleanLarkMentionKeys(text, rc.Mentions);
  // The reaction and the registry entry happen for a repeat too; only the
  // first delivery acts.
  if (isRepeat(rc.MessageID)) return {};

  LarkResolvedInput resolved =
      ResolveReferencedIncoming(ctx, withoutMentions, attachments, rc.ParentID, bridge_->ReferencedMessagesSeam());
  // A caller that read the replied-to message already passes it in.
  if (!resolved.Referenced && referenced) resolved.Referenced = referenced;
  // The cleaned text serves for recognising commands and splitting into pieces; resolved.Text,
  // without this cleaning, is what goes into the LarkIncomingMessage below.
  const std::string messageText = CleanLarkText(resolved.Text);

  LarkActionFacts f;
  const LarkTopicCommand topic = ParseLarkTopicCommand(messageText);
  f.TopicCommand = topic.IsTopic;
  f.InThread = !TrimUnicodeSpace(rc.ThreadID).empty();
  // A "/t" message skips the lookup even inside a thread, so ThreadHasTopic then keeps its default
  // and says nothing about whether the thread has a session.
  if (!f.TopicCommand && f.InThread) {
    auto found = FindTopicSession(ctx, rc.ChatID, rc.RootID, rc.ThreadID);
    f.ThreadHasTopic = found.has_value();
    // Found once: every later step of this message takes it from here.
    if (found) rc.TopicSessionID = found->ID;
  }
  std::vector<std::string> pieces = SplitLarkPipeline(messageText);
  // Taken before the replied-to context is put into the first piece. For a reply "/stop",
  // pieces.front() becomes the formatted context with the command, while commandText is still
  // "/stop" and is recognised by the checks below.
  const std::string commandText = pieces.empty() ? std::string() : pieces.front();
  if (resolved.Referenced) {
    // A reply without text of its own still gets one piece, made of the context alone. HasPieces
    // is then true although commandText is empty.
    if (pieces.empty()) {
      pieces.push_back(FormatLarkReferencedInput(resolved.Referenced, ""));
    } else {
      pieces.front() = FormatLarkReferencedInput(resolved.Referenced, pieces.front());
    }
  }
  f.ContactAssistant = ContactAssistantEnabled(rc);
  // Parsed from the whole message, unlike FirstPieceStarts below, which looks at the first
  // pipeline piece only.
  if (f.ContactAssistant) f.WholeTextStarts = bridge_->ParseLarkStartCommand(messageText).IsStart;
  f.HasAttachments = !resolved.Attachments.empty();
  f.HasPieces = !pieces.empty();
  Resolution resolution;
  // When the facts so far settle the action, no session is looked up: resolution stays empty and
  // the facts set in this block keep their defaults. A new action that uses resolution or one of
  // these facts must therefore also be covered by LarkActionNeedsSession.
  if (LarkActionNeedsSession(f)) {
    resolution = resolveSession(ctx, commandText, rc);
    f.SessionID = resolution.SessionID;
    f.FromAnotherChat = resolution.FromAnotherChat;
    f.SessionHasPendingFiles = !f.SessionID.empty() && bridge_->PendingFiles().HasPendingFiles(f.SessionID);
    f.FirstPieceStarts = bridge_->ParseLarkStartCommand(commandText).IsStart;
    f.AssistantNamed = !rc.AssistantName.empty();
    f.StopCommand = IsLarkSlashCommand(commandText, "stop");
    f.RawCommand = IsLarkSlashCommand(commandText, "c");
    f.SenderMayAct = senderMayAct(rc);
  }

  // Built after TopicSessionID was filled in, so the topic and contact routes receive it with the
  // copied rc.
  const LarkIncomingMessage in{resolved.Text, resolved.Attachments, resolved.Referenced, rc};
  switch (DecideLarkMessageAction(f)) {
    case LarkMessageAction::Nothing: return {};
    case LarkMessageAction::OpenTopic: return CreateTopicSession(ctx, topic.Question, in);
    case LarkMessageAction::TopicUnbound: return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kTopicUnboundText)};
    case LarkMessageAction::ContactAssistant: return RouteDirectContactMessage(ctx, in, pieces);
    case LarkMessageAction::Attachments:
      return RouteAttachments(ctx, messageText, pieces, resolved.Attachments, rc, rc.MessageID);
    case LarkMessageAction::PendingFiles:
      return routePendingFilesInput(ctx, resolution.SessionID, pieces, commandText, rc);
    case LarkMessageAction::StartInTopic: return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kStartInTopicText)};
    case LarkMessageAction::StartCommand:
      return routeStartCommand(ctx, bridge_->ParseLarkStartCommand(commandText), pieces, rc);
    case LarkMessageAction::RefuseNotDeveloper: return refuseNotDeveloper(ctx, rc);
    case LarkMessageAction::Stop: return routeStop(ctx, resolution.SessionID, rc);
    case LarkMessageAction::RawOutput: return routeRawContent(ctx, resolution.SessionID, rc);
    case LarkMessageAction::Input: return routeInput(ctx, resolution, pieces, commandText, rc);
  }
  return {};
}

// Interrupts what runs in the session by writing the byte 0x03, Ctrl-C, straight to its terminal.
// It passes neither the journal nor the input queue, so inputs waiting there are not removed by
// this method.
LarkRouteResult LarkMessageRouter::routeStop(const LarkCallContext& ctx, const std::string& session_id,
                                             const LarkRouteContext& rc) {
  if (session_id.empty()) return {"", bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionNotFoundText)};
  auto rt = manager_ ? manager_->GetRuntime(session_id) : nullptr;
  if (!rt) return {session_id, bridge_->ReplyLarkText(ctx, rc.MessageID, kSessionOfflineText)};
  // Set before the interrupt is written, so that whatever the session reports in response already
  // finds this message's mention.
  rt->SetNotificationMentionOpenID(rc.NotificationMentionOpenID());
  // A failed write returns here: the message's ids are not tied to the session and no running
  // notice is given.
  if (Error err = rt->WriteInput("\x03")) return {session_id, err};
  rememberMessageIDs(session_id, rc);
  notifyInputRunning(session_id);
  return {session_id, Error()};
}

// Answers with the current round's raw text as a reply to the message. Without a reply seam or a
// message id nothing is sent, yet the ids are still remembered and the result carries no error.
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
    // A round of nothing but whitespace counts as empty and gets the fixed text instead of a blank
    // reply.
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
  // The session id is read from target.Route afterwards, not from resolved: an unbound chat or a
  // session that is gone leads to a newly made one with its own id.
  LarkInputTarget target = liveRuntimeForInput(ctx, resolved.SessionID, rc, command_text);
  if (!target.Runtime) return target.Route;
  const std::shared_ptr<session::RuntimeSession>& rt = target.Runtime;
  const std::string sid = target.Route.SessionID;
  // manager_ needs no null check here, because liveRuntimeForInput gives no runtime without a
  // manager.
  manager_->EnsureBrowser(sid);
  // Gets command_text rather than pieces.front(), so a topic is not named after the replied-to
  // context. An error ends the route before anything is journaled or typed.
  if (Error err = NameUntitledTopic(ctx, rt, command_text)) return {sid, err};
  auto typed = typeOrQueueInputs(rt, sid, pieces, rc.NotificationMentionOpenID(), rc, messageIDsOf(rc), command_text);
  // Typed and queued both count as success; the bool that tells them apart is dropped.
  return {sid, typed ? Error() : typed.error()};
}

// Works in up to three steps: an empty id gets the unbound chat's session, EnsureRouteRuntime
// brings that or the given one to life, and if it cannot, a replacement is made. The sender's
// right to act is checked before each making of a session here.
LarkMessageRouter::LarkInputTarget LarkMessageRouter::liveRuntimeForInput(const LarkCallContext& ctx,
                                                                          const std::string& session_id,
                                                                          const LarkRouteContext& rc,
                                                                          const std::string& command_text) {
  if (!manager_) return {{"", Error::New("session manager is unavailable")}, nullptr};
  std::string sid = session_id;
  if (sid.empty()) {
    if (!senderMayAct(rc)) return {refuseNotDeveloper(ctx, rc), nullptr};
    auto made = createForUnboundChat(ctx, rc, command_text);
    if (!made) return {{"", made.error()}, nullptr};
    sid = *made;
  }

  LarkRouteRuntime live = EnsureRouteRuntime(ctx, sid, rc);
  // An error ends the attempt and must not lead to a replacement, since the session may still
  // exist. Only a result without error and without a usable runtime falls through to the steps
  // below.
  if (live.Err) return {{sid, live.Err}, nullptr};
  if (live.Ok && live.Runtime) return {{sid, Error()}, live.Runtime};
  // The session is gone for good: a new one takes its name.
  if (!senderMayAct(rc)) return {refuseNotDeveloper(ctx, rc), nullptr};
  // The old id is passed as the new session's name. The new session has an id of its own, which
  // replaces sid for the runtime lookup and the result.
  session::SessionOutcome replaced = CreateLarkSessionForMessage(ctx, sid, rc);
  if (replaced.err) return {{"", replaced.err}, nullptr};
  sid = replaced.session.ID;
  auto rt = manager_->GetRuntime(sid);
  if (!rt) return {{sid, Error::New("runtime not found")}, nullptr};
  return {{sid, Error()}, rt};
}

// With inputs A, B and C and an idle agent, all three are journaled, B and C are queued, A is
// handed to typing and the result is false. With a busy agent and may_queue, all three are queued
// in order and the result is true. With may_queue false the busy check is skipped and A goes to
// typing regardless.
Result<bool> LarkMessageRouter::typeOrQueueInputs(const std::shared_ptr<session::RuntimeSession>& rt,
                                                  const std::string& session_id,
                                                  const std::vector<std::string>& inputs, const std::string& mention,
                                                  const LarkRouteContext& cards,
                                                  const std::vector<std::string>& remembered,
                                                  const std::string& summary_text, bool may_queue,
                                                  std::function<void()> type_failed) {
  // Guards the front() and begin() + 1 below, which are undefined on an empty vector.
  if (inputs.empty()) return Error::New("no input to type");
  // Recorded before anything is typed or queued: the frame is answered when
  // this returns, and what waits must outlive the process.
  journalAccepted(session_id, inputs, mention, cards);
  if (may_queue && enqueueInputIfRuntimeBusy(rt, session_id, inputs, mention, cards)) {
    Registry()->Remember(session_id, remembered);
    return true;
  }
  // The rest is queued before the first is handed over. A card that goes out for the session takes
  // the next input from the queue, and would find nothing there if this came after typing had
  // begun. A single input gives an empty list here.
  queue_.Enqueue(session_id, std::vector<std::string>(inputs.begin() + 1, inputs.end()), mention, false, &cards);
  ChatTyping typing;
  typing.Text = inputs.front();
  typing.MentionOpenID = mention;
  typing.InputMessageID = cards.MessageID;
  typing.SummaryText = summary_text;
  typing.Failed = std::move(type_failed);
  typeChatInput(rt, session_id, std::move(typing));
  // Replies to the message lead to the session from now on, as its frame is answered.
  Registry()->Remember(session_id, remembered);
  return false;
}

// Gives callers that overlap on one chat the same mutex, unlocked. The map holds weak pointers, so
// a mutex lives only as long as some caller keeps the returned pointer, which must outlast its
// lock. mu_ covers the map alone and is released before the caller waits on the chat's mutex.
std::shared_ptr<std::mutex> LarkMessageRouter::chatCreationLock(const std::string& chat_id) {
  std::lock_guard lk(mu_);
  // Each call sweeps out the entries of chats nobody is creating for any more, which keeps the map
  // from growing with every chat ever seen.
  for (auto it = chatCreation_.begin(); it != chatCreation_.end();) {
    it = it->second.expired() ? chatCreation_.erase(it) : std::next(it);
  }
  // For a new chat this inserts an empty weak pointer, whose lock() gives null and so leads to a
  // fresh mutex.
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
  // Without a chat id there is nothing to lock on or to bind the session to, so it is made
  // directly.
  if (chat.empty()) {
    session::SessionOutcome made = CreateImplicitLarkSessionForMessage(ctx, rc);
    if (made.err) return made.err;
    return made.session.ID;
  }
  // Declared before the guard, so it is destroyed after it: the mutex is unlocked before the last
  // reference to it can go.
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

// Offers the first piece to the runtime, which decides whether it can be typed now; if it is to
// wait, the callback queues all pieces, not just the one offered. Returns true when the caller
// must not type.
bool LarkMessageRouter::enqueueInputIfRuntimeBusy(const std::shared_ptr<session::RuntimeSession>& rt,
                                                  const std::string& session_id,
                                                  const std::vector<std::string>& pieces, const std::string& mention,
                                                  const LarkRouteContext& rc) {
  if (!rt || session_id.empty() || pieces.empty()) return false;
  const session::ChatInputPlacement placed =
      rt->PlaceChatInput({pieces.front(), mention, rc.AssistantName}, [&](bool startup) {
        queue_.Enqueue(session_id, pieces, mention, startup, &rc);
      });
  using session::ChatInputPlacement;
  if (placed == ChatInputPlacement::QueuedUntilStarted || placed == ChatInputPlacement::QueuedWhileRunning) {
    log::Printf("lark message router queued input session={} parts={} reason=runtime_running", session_id,
                pieces.size());
  }
  // Any placement but TypeNow counts as taken care of, including one that the log line above does
  // not cover.
  return placed != ChatInputPlacement::TypeNow;
}

void LarkMessageRouter::notifyInputRunning(const std::string& session_id) {
  if (!manager_ || session_id.empty()) return;
  if (auto rt = manager_->GetRuntime(session_id)) rt->NotifyInputRunning();
}

void LarkMessageRouter::rememberMessageIDs(const std::string& session_id, const LarkRouteContext& rc) {
  Registry()->Remember(session_id, messageIDsOf(rc));
}

// Parent and root are included so that later replies to those messages lead to the session too.
// Ids may be empty here; the registry skips empty ones.
std::vector<std::string> LarkMessageRouter::messageIDsOf(const LarkRouteContext& rc) {
  return {rc.MessageID, rc.ParentID, rc.RootID};
}

}  // namespace kivo::lark
