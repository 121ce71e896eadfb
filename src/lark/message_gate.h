#pragma once
// Whether a chat message the bot received is for it at all: in a group, a
// message for a session in mention mode must mention the bot (or be answered
// on the developer's behalf), a reply in a thread nobody routed must mention
// the bot, and a message meant for the developer's assistant must come from
// a person. Decided once per message, from facts the intake gathered.

#include <string>

namespace kivo::lark {

enum class LarkDropReason {
  None,
  AssistantRequiresHumanSender,
  MentionModeRequiresBotMention,
  TopicReplyRequiresBotMention,
};

// The reason as it is written into the log.
const char* LarkDropReasonText(LarkDropReason reason);

struct LarkGateFacts {
  bool GroupChat = false;          // the gate only holds group messages back
  bool AssistantNonHuman = false;  // for the assistant, but not from a person
  bool AssistantNamed = false;     // answered on the developer's behalf
  bool TopicReply = false;
  std::string SessionID;           // the session the message resolves to
  bool SessionMentionMode = false; // that session is stored with mention mode on
  bool MentionsBot = false;        // only asked when LarkGateNeedsMentionCheck
};

struct LarkGateVerdict {
  LarkDropReason Reason = LarkDropReason::None;
  std::string SessionID;  // the session the gate resolved, empty outside groups
  bool Pass() const { return Reason == LarkDropReason::None; }
};

// Whether the facts need a session resolved and looked up at all.
bool LarkGateNeedsSession(const LarkGateFacts& f);
// Whether the verdict depends on MentionsBot; asking it may cost a request
// for the bot's identity, so it is asked only then.
bool LarkGateNeedsMentionCheck(const LarkGateFacts& f);
LarkGateVerdict GateLarkMessage(const LarkGateFacts& f);

}  // namespace kivo::lark
