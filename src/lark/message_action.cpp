#include "lark/message_action.h"

namespace kivo::lark {

const char* LarkMessageActionText(LarkMessageAction action) {
  switch (action) {
    case LarkMessageAction::Nothing: return "nothing";
    case LarkMessageAction::OpenTopic: return "open_topic";
    case LarkMessageAction::TopicUnbound: return "topic_unbound";
    case LarkMessageAction::ContactAssistant: return "contact_assistant";
    case LarkMessageAction::Attachments: return "attachments";
    case LarkMessageAction::PendingFiles: return "pending_files";
    case LarkMessageAction::StartCommand: return "start_command";
    case LarkMessageAction::StartInTopic: return "start_in_topic";
    case LarkMessageAction::RefuseNotDeveloper: return "refuse_not_developer";
    case LarkMessageAction::Stop: return "stop";
    case LarkMessageAction::RawOutput: return "raw_output";
    case LarkMessageAction::Input: return "input";
  }
  return "unknown";
}

namespace {

// The roads decided before any session is looked at; Input stands for
// "the session decides".
LarkMessageAction roadBeforeSession(const LarkActionFacts& f) {
  if (f.TopicCommand) return LarkMessageAction::OpenTopic;
  if (f.InThread && !f.ThreadHasTopic) return LarkMessageAction::TopicUnbound;
  // The whole text decides whether a private message is the assistant's; the
  // first piece alone whether it starts a session.
  if (f.ContactAssistant && !f.WholeTextStarts) return LarkMessageAction::ContactAssistant;
  if (f.HasAttachments) return LarkMessageAction::Attachments;
  if (!f.HasPieces) return LarkMessageAction::Nothing;
  return LarkMessageAction::Input;
}

}  // namespace

bool LarkActionNeedsSession(const LarkActionFacts& f) { return roadBeforeSession(f) == LarkMessageAction::Input; }

LarkMessageAction DecideLarkMessageAction(const LarkActionFacts& f) {
  if (LarkMessageAction early = roadBeforeSession(f); early != LarkMessageAction::Input) return early;
  if (!f.SessionID.empty() && f.SessionHasPendingFiles) {
    // Waiting files do not open a session to a sender who may not reach it.
    if (f.FromAnotherChat && !f.SenderMayAct) return LarkMessageAction::RefuseNotDeveloper;
    return LarkMessageAction::PendingFiles;
  }
  if (f.FirstPieceStarts && !f.AssistantNamed) {
    if (f.InThread) return LarkMessageAction::StartInTopic;
    return f.SenderMayAct ? LarkMessageAction::StartCommand : LarkMessageAction::RefuseNotDeveloper;
  }
  if (f.FromAnotherChat && !f.SenderMayAct) return LarkMessageAction::RefuseNotDeveloper;
  if (!f.AssistantNamed && f.StopCommand) return LarkMessageAction::Stop;
  if (!f.AssistantNamed && f.RawCommand) {
    return f.SenderMayAct ? LarkMessageAction::RawOutput : LarkMessageAction::RefuseNotDeveloper;
  }
  return LarkMessageAction::Input;
}

}  // namespace kivo::lark
