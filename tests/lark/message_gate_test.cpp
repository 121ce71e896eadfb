/*
 * Checks the two decisions made about an incoming message from plain facts: whether it passes the
 * gate, and which single action it leads to. Each decision has helper questions that tell a caller
 * which facts must be looked up first, such as the session or a bot mention. The tables check
 * those answers next to the result, so that a lookup is neither skipped when it matters nor made
 * in vain. Both tables start from a base set of facts and change only what the row is about.
 */
#include <gtest/gtest.h>

#include "lark/message_action.h"
#include "lark/message_gate.h"

namespace kivo::lark {
namespace {

// Mentions matter in two cases: the session is in mention mode, or a thread reply has no session.
// AssistantNamed counts like a mention in the first. A non-human sender for the assistant is
// refused in a group even when the bot is mentioned, and a private chat passes regardless.
TEST(MessageGate, GroupMessagesNeedTheBotOrTheAssistant) {
  struct Case {
    const char* name;
    LarkGateFacts facts;
    bool needsMentionCheck;
    LarkDropReason want;
    // The session id is passed on in the verdict even when the message is dropped.
    std::string wantSession;
  };
  auto group = [](std::string sid, bool mentionMode) {
    LarkGateFacts f;
    f.GroupChat = true;
    f.SessionID = std::move(sid);
    f.SessionMentionMode = mentionMode;
    return f;
  };
  // Works on its own copy of the facts, so a row can change them freely. The change is a generic
  // parameter because each lambda has its own type.
  auto with = [](LarkGateFacts f, auto change) {
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"a private chat always passes, whoever sent it",
       with(LarkGateFacts{}, [](auto& f) { f.AssistantNonHuman = true; f.TopicReply = true; }), false,
       LarkDropReason::None, ""},
      {"a group message for the assistant from a bot", with(group("sess-1", true), [](auto& f) {
         f.AssistantNonHuman = true;
         f.MentionsBot = true;
       }),
       false, LarkDropReason::AssistantRequiresHumanSender, "sess-1"},
      {"mention mode without a mention", group("sess-1", true), true, LarkDropReason::MentionModeRequiresBotMention,
       "sess-1"},
      {"mention mode with the bot mentioned", with(group("sess-1", true), [](auto& f) { f.MentionsBot = true; }),
       true, LarkDropReason::None, "sess-1"},
      {"mention mode answered for the developer", with(group("sess-1", true), [](auto& f) { f.AssistantNamed = true; }),
       true, LarkDropReason::None, "sess-1"},
      {"a session without mention mode", group("sess-1", false), false, LarkDropReason::None, "sess-1"},
      {"a thread reply no session serves, without a mention",
       with(group("", false), [](auto& f) { f.TopicReply = true; }), true,
       LarkDropReason::TopicReplyRequiresBotMention, ""},
      {"a thread reply no session serves, the bot mentioned", with(group("", false), [](auto& f) {
         f.TopicReply = true;
         f.MentionsBot = true;
       }),
       true, LarkDropReason::None, ""},
      {"a group message of no session", group("", false), false, LarkDropReason::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In these rows the session matters for group chats alone.
    EXPECT_EQ(LarkGateNeedsSession(c.facts), c.facts.GroupChat);
    EXPECT_EQ(LarkGateNeedsMentionCheck(c.facts), c.needsMentionCheck);
    LarkGateVerdict v = GateLarkMessage(c.facts);
    // The reason's text is printed on failure, as the bare enum value would say little.
    EXPECT_EQ(v.Reason, c.want) << LarkDropReasonText(v.Reason);
    EXPECT_EQ(v.Pass(), c.want == LarkDropReason::None);
    EXPECT_EQ(v.SessionID, c.wantSession);
    if (!c.needsMentionCheck) {
      // An answer not asked for cannot change the verdict.
      LarkGateFacts flipped = c.facts;
      // Flipped in either direction: the bot-sender row goes from mentioned to not mentioned and
      // must still be dropped for the same reason.
      flipped.MentionsBot = !flipped.MentionsBot;
      EXPECT_EQ(GateLarkMessage(flipped).Reason, c.want);
    }
  }
}

// Rows with several facts set fix the precedence: /t wins over an unserved thread, attachments
// over /stop, and waiting files over /stop too. AssistantNamed turns start, stop and raw commands
// into plain input.
TEST(MessageAction, OneActionPerMessageAndOnlyTheDeveloperMayReachFurther) {
  struct Case {
    const char* name;
    LarkActionFacts facts;
    // False where the action is settled before a session is known: nothing to do, opening a topic,
    // an unbound thread, the assistant, and attachments.
    bool needsSession;
    LarkMessageAction want;
  };
  using A = LarkMessageAction;
  // A text for this chat's own session from its developer, unless changed.
  auto text = [](auto change) {
    // The base is the most permissive sender, so a row about a stranger has to take that right
    // away explicitly.
    LarkActionFacts f;
    f.HasPieces = true;
    f.SessionID = "sess-1";
    f.SenderMayAct = true;
    change(f);
    return f;
  };
  // A change of its own that other rows also call inside theirs, which is why those lambdas
  // capture by reference. A stranger may type into this chat's session, stop it or send text for
  // its waiting files, but is refused for start and raw commands and for a session of another
  // chat.
  auto stranger = [](LarkActionFacts& f) { f.SenderMayAct = false; };
  const std::vector<Case> cases = {
      {"a plain text is typed", text([](auto&) {}), true, A::Input},
      {"nothing but blanks", text([](auto& f) { f.HasPieces = false; }), false, A::Nothing},
      {"/t opens a topic, even inside a thread",
       text([](auto& f) { f.TopicCommand = true; f.InThread = true; }), false, A::OpenTopic},
      {"a thread no session serves", text([](auto& f) { f.InThread = true; }), false, A::TopicUnbound},
      {"a thread with its topic session", text([](auto& f) { f.InThread = true; f.ThreadHasTopic = true; }), true,
       A::Input},
      {"a private message for the assistant", text([](auto& f) { f.ContactAssistant = true; }), false,
       A::ContactAssistant},
      {"a private start command is not the assistant's",
       text([](auto& f) { f.ContactAssistant = true; f.WholeTextStarts = true; f.FirstPieceStarts = true; }), true,
       A::StartCommand},
      {"attachments, whatever the text says",
       text([](auto& f) { f.HasAttachments = true; f.StopCommand = true; }), false, A::Attachments},
      {"attachments without text", text([](auto& f) { f.HasAttachments = true; f.HasPieces = false; }), false,
       A::Attachments},
      {"text for waiting files", text([](auto& f) { f.SessionHasPendingFiles = true; f.StopCommand = true; }), true,
       A::PendingFiles},
      {"waiting files of another chat's session, a stranger",
       text([&](auto& f) { f.SessionHasPendingFiles = true; f.FromAnotherChat = true; stranger(f); }), true,
       A::RefuseNotDeveloper},
      {"waiting files of this chat's session, a stranger",
       text([&](auto& f) { f.SessionHasPendingFiles = true; stranger(f); }), true, A::PendingFiles},
      {"waiting files need a session", text([](auto& f) { f.SessionHasPendingFiles = true; f.SessionID.clear(); }),
       true, A::Input},
      {"a start command of the developer", text([](auto& f) { f.FirstPieceStarts = true; }), true, A::StartCommand},
      {"a start command of a stranger", text([&](auto& f) { f.FirstPieceStarts = true; stranger(f); }), true,
       A::RefuseNotDeveloper},
      {"a start command in a topic thread",
       text([](auto& f) { f.FirstPieceStarts = true; f.InThread = true; f.ThreadHasTopic = true; }), true,
       A::StartInTopic},
      {"a start command answered for the developer is typed",
       text([&](auto& f) { f.FirstPieceStarts = true; f.AssistantNamed = true; stranger(f); }), true, A::Input},
      {"another chat's session, a stranger", text([&](auto& f) { f.FromAnotherChat = true; stranger(f); }), true,
       A::RefuseNotDeveloper},
      {"another chat's session, the developer", text([](auto& f) { f.FromAnotherChat = true; }), true, A::Input},
      {"/stop", text([&](auto& f) { f.StopCommand = true; stranger(f); }), true, A::Stop},
      {"/stop answered for the developer is typed", text([](auto& f) { f.StopCommand = true; f.AssistantNamed = true; }),
       true, A::Input},
      {"/c of the developer", text([](auto& f) { f.RawCommand = true; }), true, A::RawOutput},
      {"/c of a stranger", text([&](auto& f) { f.RawCommand = true; stranger(f); }), true, A::RefuseNotDeveloper},
      {"/c answered for the developer is typed", text([&](auto& f) { f.RawCommand = true; f.AssistantNamed = true; }),
       true, A::Input},
      {"a stranger's text for this chat's session", text(stranger), true, A::Input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked with the same facts as the decision, so a row with an empty SessionID can still answer
    // true: the lookup was needed but found nothing.
    EXPECT_EQ(LarkActionNeedsSession(c.facts), c.needsSession);
    LarkMessageAction got = DecideLarkMessageAction(c.facts);
    // Prints both actions by name, since a failure usually means that another rule took
    // precedence.
    EXPECT_EQ(got, c.want) << LarkMessageActionText(got) << " want " << LarkMessageActionText(c.want);
  }
}

}  // namespace
}  // namespace kivo::lark
