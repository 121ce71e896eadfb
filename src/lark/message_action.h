#pragma once
// What a chat message that passed the gate asks for, decided in one place
// from facts about it: open a topic, go to the contact assistant, deliver
// its attachments, complete a session's waiting files, start a named
// session, stop the session, show the round's raw output, or be typed.
// Where the bot has a developer, only the developer may start sessions, ask
// for raw output, or reach a session from a chat that is not its own.

#include <string>

namespace kivo::lark {

enum class LarkMessageAction {
  Nothing,           // no text to act on
  OpenTopic,         // "/t question"
  TopicUnbound,      // a thread no session serves
  ContactAssistant,  // a private message for the developer's assistant
  Attachments,
  PendingFiles,      // text for a session whose files wait for it
  StartCommand,
  StartInTopic,      // a start command inside a topic thread
  RefuseNotDeveloper,
  Stop,              // "/stop"
  RawOutput,         // "/c"
  Input,
};

const char* LarkMessageActionText(LarkMessageAction action);

struct LarkActionFacts {
  bool TopicCommand = false;
  bool InThread = false;
  bool ThreadHasTopic = false;      // asked only InThread
  bool ContactAssistant = false;    // the chat's private messages go to the assistant
  bool WholeTextStarts = false;     // the whole text is a start command
  bool HasAttachments = false;
  bool HasPieces = false;
  // Known only when LarkActionNeedsSession says so.
  std::string SessionID;
  bool FromAnotherChat = false;
  bool SessionHasPendingFiles = false;
  bool FirstPieceStarts = false;    // the first piece is a start command
  bool AssistantNamed = false;      // answered on the developer's behalf
  bool StopCommand = false;
  bool RawCommand = false;
  bool SenderMayAct = false;        // no developer is set, or the sender is the developer
};

// Whether the decision needs the message's session resolved (and its
// waiting files looked up); the roads before it do not touch sessions.
bool LarkActionNeedsSession(const LarkActionFacts& f);
LarkMessageAction DecideLarkMessageAction(const LarkActionFacts& f);

}  // namespace kivo::lark
