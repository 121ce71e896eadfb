#pragma once
// One incoming chat message as every step of its way through the bridge sees
// it: where it came from, who sent it, whom it mentions, and whether it is
// answered on the developer's behalf.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "lark/platform_types.h"

namespace kivo::lark {

struct LarkMention {
  std::string Key;  // the placeholder in the text, e.g. "@_user_1"
  std::string OpenID{}, UserID{}, UnionID{};
  std::string Name{};
  bool HasID() const { return !OpenID.empty() || !UserID.empty() || !UnionID.empty(); }
};

// Copied by value from step to step.
struct LarkRouteContext {
  std::string MessageID;
  std::string ParentID;
  std::string RootID;
  std::string ThreadID;
  std::string ChatID;
  std::string ChatType;
  std::string SenderOpenID;
  std::string SenderType;
  TimePoint CreatedAt{};  // zero when the event carried none
  bool Mentioned = false;  // the legacy event's own flag
  std::vector<LarkMention> Mentions;
  std::string AssistantName;       // answered on the developer's behalf
  bool AssistantNonHuman = false;  // such a message, but not from a person
  std::string TopicSessionID;      // a thread message's topic session, once found

  // The open id that cards mention and queued inputs carry: the sender's,
  // unless the sender is not a person.
  std::string NotificationMentionOpenID() const;
  // Replies go into the message's topic thread.
  bool TopicReply() const;
};

// Chat types, trimmed and compared in lower case.
bool IsLarkGroupChatType(std::string_view chat_type);   // "group", "topic_group"
bool IsLarkDirectChatType(std::string_view chat_type);  // "p2p", "private"

// The message event's route context (its `message` and `sender` objects).
LarkRouteContext RouteContextFromMessageEvent(const Json& event);
// The legacy message event's route context; its text is read separately.
LarkRouteContext RouteContextFromLegacyMessageEvent(const Json& event);

// Compares the bot's open id, user id and union id in that order; a mention
// without any id matches nothing.
bool LarkMentionMatchesBot(const LarkMention& mention, const LarkBotIdentity& bot);
bool RouteContextMentionsOpenID(const std::string& open_id, const LarkRouteContext& rc);

// A member of a JSON object as text; empty when absent or not a string.
std::string LarkJsonText(const Json& obj, std::initializer_list<const char*> path);

}  // namespace kivo::lark
