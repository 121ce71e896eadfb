/*
 * Decides from facts alone whether a chat message is let through, keeping no state and making no
 * requests. The caller asks the two Needs functions first, fills in the session and mention facts
 * they call for, and then asks for the verdict.
 */
#include "lark/message_gate.h"

namespace kivo::lark {

const char* LarkDropReasonText(LarkDropReason reason) {
  switch (reason) {
    case LarkDropReason::None: return "none";
    case LarkDropReason::AssistantRequiresHumanSender: return "assistant_requires_human_sender";
    case LarkDropReason::MentionModeRequiresBotMention: return "mention_mode_requires_bot_mention";
    case LarkDropReason::TopicReplyRequiresBotMention: return "topic_reply_requires_bot_mention";
  }
  return "unknown";
}

bool LarkGateNeedsSession(const LarkGateFacts& f) { return f.GroupChat; }

bool LarkGateNeedsMentionCheck(const LarkGateFacts& f) {
  if (!f.GroupChat || f.AssistantNonHuman) return false;
  if (!f.SessionID.empty()) return f.SessionMentionMode;
  return f.TopicReply;
}

LarkGateVerdict GateLarkMessage(const LarkGateFacts& f) {
  if (!f.GroupChat) return {};
  if (f.AssistantNonHuman) return {LarkDropReason::AssistantRequiresHumanSender, f.SessionID};
  if (!f.SessionID.empty()) {
    // Being named for the assistant stands in for a bot mention here, but not for the unrouted
    // topic reply below.
    if (f.SessionMentionMode && !f.MentionsBot && !f.AssistantNamed) {
      return {LarkDropReason::MentionModeRequiresBotMention, f.SessionID};
    }
    return {LarkDropReason::None, f.SessionID};
  }
  if (f.TopicReply && !f.MentionsBot) return {LarkDropReason::TopicReplyRequiresBotMention, f.SessionID};
  return {};
}

}  // namespace kivo::lark
