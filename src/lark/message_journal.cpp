// Chat messages across a restart. A message's frame is answered once its
// handling ends, and an answered frame never comes again: inputs the message
// handed to its session are recorded before any is typed, so that inputs
// still waiting when the process died are typed by the next one. A frame the
// dying process did not answer comes again, and the repeat check finds the
// message among those handled, so what was typed is not typed twice.

#include <map>

#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

// What typing a waiting input again needs of its message's route context.
std::string EncodeJournalRoute(const LarkRouteContext& rc, const std::string& mention) {
  return JsonDump(Json{{"chat_id", rc.ChatID},
                       {"chat_type", rc.ChatType},
                       {"sender_open_id", rc.SenderOpenID},
                       {"sender_type", rc.SenderType},
                       {"assistant_name", rc.AssistantName},
                       {"mention_open_id", mention}});
}

LarkRouteContext DecodeJournalRoute(const std::string& message_id, const std::string& text, std::string& mention) {
  LarkRouteContext rc;
  rc.MessageID = message_id;
  auto parsed = JsonParse(text);
  const Json obj = parsed.ok() && parsed->is_object() ? *parsed : Json::object();
  rc.ChatID = LarkJsonText(obj, {"chat_id"});
  rc.ChatType = LarkJsonText(obj, {"chat_type"});
  rc.SenderOpenID = LarkJsonText(obj, {"sender_open_id"});
  rc.SenderType = LarkJsonText(obj, {"sender_type"});
  rc.AssistantName = LarkJsonText(obj, {"assistant_name"});
  mention = LarkJsonText(obj, {"mention_open_id"});
  return rc;
}

}  // namespace

std::shared_ptr<session::ChatMessageJournal> LarkMessageRouter::journal() const {
  return manager_ ? manager_->ChatJournal() : nullptr;
}

bool LarkMessageRouter::isRepeat(const std::string& message_id) {
  if (seen_.Duplicate(message_id)) return true;
  auto j = journal();
  if (!j || message_id.empty()) return false;
  auto handled = j->HandledRecently(Context::Background(), message_id, Now());
  if (!handled) {
    // Acting on a repeat types it twice; dropping a first delivery loses it.
    // Without the record the message is taken as new.
    log::Printf("lark message journal repeat check failed message={}: {}", message_id, handled.error().message());
    return false;
  }
  if (*handled) log::Printf("lark message journal dropped repeated message={} reason=handled_before_restart", message_id);
  return *handled;
}

void LarkMessageRouter::markHandled(const std::string& message_id) {
  auto j = journal();
  if (!j || message_id.empty()) return;
  if (Error err = j->MarkHandled(Context::Background(), message_id, Now())) {
    log::Printf("lark message journal failed to record handled message={}: {}", message_id, err.message());
  }
}

void LarkMessageRouter::journalAccepted(const std::string& session_id, const std::vector<std::string>& inputs,
                                        const std::string& mention, const LarkRouteContext& rc) {
  auto j = journal();
  if (!j || rc.MessageID.empty() || inputs.empty()) return;
  session::JournaledChatMessage m;
  m.MessageID = rc.MessageID;
  m.SessionID = session_id;
  m.RouteContext = EncodeJournalRoute(rc, mention);
  // As the queue holds them, so that a typed input is found by its text.
  for (const auto& text : inputs) {
    if (std::string trimmed = TrimUnicodeSpace(text); !trimmed.empty()) m.Waiting.push_back(std::move(trimmed));
  }
  m.ReceivedAt = Now();
  if (Error err = j->AcceptInputs(Context::Background(), m)) {
    log::Printf("lark message journal failed to record inputs message={} session={}: {}", rc.MessageID, session_id,
                err.message());
  }
}

void LarkMessageRouter::journalInputDone(const std::string& message_id, const std::string& text) {
  auto j = journal();
  if (!j || message_id.empty()) return;
  if (Error err = j->InputDone(Context::Background(), message_id, TrimUnicodeSpace(text))) {
    log::Printf("lark message journal failed to record typed input message={}: {}", message_id, err.message());
  }
}

void LarkMessageRouter::journalDropSession(const std::string& session_id) {
  auto j = journal();
  if (!j || session_id.empty()) return;
  if (Error err = j->DropSessionInputs(Context::Background(), session_id)) {
    log::Printf("lark message journal failed to drop recorded inputs session={}: {}", session_id, err.message());
  }
}

void LarkMessageRouter::ResumeWaitingInputs(const Context& ctx) {
  // Inputs recorded by this process wait in its queue already: only what the
  // previous process left is typed, and only once.
  if (resumed_.exchange(true)) return;
  auto j = journal();
  if (!j || !manager_) return;
  auto waiting = j->WaitingInputs(ctx);
  if (!waiting) {
    log::Printf("lark message journal failed to read waiting inputs: {}", waiting.error().message());
    return;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<session::JournaledChatMessage>> bySession;
  for (auto& m : *waiting) {
    if (bySession.find(m.SessionID) == bySession.end()) order.push_back(m.SessionID);
    bySession[m.SessionID].push_back(std::move(m));
  }
  LarkCallContext call{ctx, std::nullopt};
  for (const auto& sid : order) {
    const auto& messages = bySession[sid];
    std::string mention;
    LarkRouteContext first = DecodeJournalRoute(messages.front().MessageID, messages.front().RouteContext, mention);
    LarkRouteRuntime live = EnsureRouteRuntime(call, sid, first);
    if (live.Err) {
      // Kept for the next start: the session may come back then.
      log::Printf("lark message journal could not revive session={} for waiting inputs: {}", sid, live.Err.message());
      continue;
    }
    if (!live.Ok || !live.Runtime) {
      log::Printf("lark message journal dropped waiting inputs session={} reason=session_gone", sid);
      journalDropSession(sid);
      continue;
    }
    log::Printf("lark message journal resuming waiting inputs session={} messages={}", sid, messages.size());
    // The first message's inputs go the way a new message's would; the
    // others wait behind them, one round each.
    auto typed = typeOrQueueInputs(live.Runtime, sid, messages.front().Waiting, mention, first, messageIDsOf(first),
                                   messages.front().Waiting.front());
    if (!typed) {
      log::Printf("lark message journal failed to type waiting input session={}: {}", sid, typed.error().message());
    } else if (!*typed) {
      // Cards the previous process left to resend belong to earlier rounds:
      // the inputs queued behind this one wait for the card that ends its round.
      std::lock_guard lk(mu_);
      typing_[sid].QueuedRoundOpen = true;
    }
    for (size_t i = 1; i < messages.size(); ++i) {
      std::string later;
      LarkRouteContext rc = DecodeJournalRoute(messages[i].MessageID, messages[i].RouteContext, later);
      queue_.Enqueue(sid, messages[i].Waiting, later, false, &rc);
      Registry()->Remember(sid, messageIDsOf(rc));
    }
  }
}

}  // namespace kivo::lark
