#pragma once
// The bot's way from a chat message to a terminal: the event handlers and
// their gates (message_intake.cpp, bot_added.cpp), the router that finds the
// message's session and types it or queues it (message_router.cpp,
// session_resolution.cpp), the sessions made and revived for chats
// (chat_sessions.cpp) and the queue drained by each card that goes out
// (input_queue_drain.cpp), and what of a message outlives the process
// (message_journal.cpp).
//
// Locks: mu_ guards the per-chat creation locks and the per-session drain
// state; it is never held across a platform call or a call into the Manager
// or a session. groupSessionMu_ serialises bot-added handling, topic creation
// and contact conversations, platform calls
// included. A chat's creation lock is held across the creation of the
// session for that chat, so two messages reaching an unbound chat at once
// make one session.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_text.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "lark/chat_lanes.h"
#include "lark/input_queue.h"
#include "lark/message_content.h"
#include "lark/message_gate.h"
#include "lark/message_registry.h"
#include "lark/platform_types.h"
#include "lark/reply_bridge.h"
#include "lark/route_context.h"
#include "lark/seen_messages.h"
#include "session/manager.h"
#include "session/session.h"

namespace kivo::session {
class Manager;
class RuntimeSession;
}  // namespace kivo::session

namespace kivo::lark {

inline constexpr const char* kDeveloperOnlyText = "只有开发者可以执行此操作";
inline constexpr const char* kUnreadableContentText =
    "收到消息，但当前无法读取其中的卡片或富媒体内容。请改为发送文本、图片或文件。";
inline constexpr const char* kSessionOfflineText = "会话不在线";
inline constexpr const char* kSessionNotFoundText = "未找到会话";
inline constexpr const char* kNoRoundContentText = cards::kCardEmptyRoundText;
inline constexpr const char* kProcessingEmoji = "THINKING";

// Where a routed message went: the session (empty when none) and the error
// of the step that failed.
struct LarkRouteResult {
  std::string SessionID;
  Error Err;
};

// A session made live for a message: its record and runtime; ok false (and
// no error) when it is neither live nor revivable.
struct LarkRouteRuntime {
  session::Session Record;
  std::shared_ptr<session::RuntimeSession> Runtime;
  bool Ok = false;
  Error Err;
};

// One incoming message as the router resolved it: its text once the
// replied-to message was read, the attachments (those of the replied-to
// message too), the referenced context and the route context.
struct LarkIncomingMessage {
  std::string Text;
  std::vector<LarkAttachmentRef> Attachments;
  std::optional<LarkReferencedContext> Referenced;
  LarkRouteContext RC;
};

inline constexpr const char* kTopicUnboundText =
    "这个话题尚未绑定 Kivo 会话，请回到群里使用 /t 问题 创建话题。";
inline constexpr const char* kStartInTopicText = "当前话题已有独立会话。请回到群里使用 /t 创建另一个话题。";

class LarkMessageRouter : public std::enable_shared_from_this<LarkMessageRouter> {
 public:
  LarkMessageRouter(std::shared_ptr<LarkReplyBridge> bridge, std::shared_ptr<session::Manager> manager);

  // The dispatcher's handlers (the router held weakly), on top of base.
  LarkEventHandlers EventHandlers(LarkEventHandlers base = {});
  // The Manager's notification-sent and session-deleted hooks.
  void InstallManagerHooks();

  // ----- intake (message_intake.cpp, bot_added.cpp) -----
  Error HandleP2MessageReceive(const Context& ctx, const Json& envelope);
  Error HandleP1MessageReceive(const Context& ctx, const Json& envelope);
  Error HandleP2ChatMemberBotAdded(const Context& ctx, const Json& envelope);

  // ----- gates (message_intake.cpp) -----
  bool IsOwnLarkMessage(const LarkCallContext& ctx, const std::string& sender_open_id,
                        const std::string& sender_type);
  bool RouteContextMentionsBot(const LarkCallContext& ctx, const LarkRouteContext& rc);
  LarkRouteContext PrepareAssistantRoute(const LarkCallContext& ctx, const std::string& text,
                                         const LarkRouteContext& rc);
  // The gate, once per message: the facts it needs gathered, its verdict
  // logged when the message is dropped.
  LarkGateVerdict GateMessage(const LarkCallContext& ctx, const std::string& text, const LarkRouteContext& rc);
  std::string MentionModeSessionID(const LarkCallContext& ctx, const std::string& text,
                                   const LarkRouteContext& rc);

  // ----- routing (message_router.cpp, session_resolution.cpp) -----
  LarkRouteResult RouteIncomingWithContext(const LarkCallContext& ctx, const std::string& text,
                                           const std::vector<LarkAttachmentRef>& attachments,
                                           const std::optional<LarkReferencedContext>& referenced,
                                           LarkRouteContext rc);
  std::string ResolveSessionID(const LarkCallContext& ctx, const std::string& text, const LarkRouteContext& rc);

  // ----- topics (topics.cpp; the command and the title in topic_command.*) -----
  LarkRouteResult CreateTopicSession(const LarkCallContext& ctx, const std::string& question,
                                     const LarkIncomingMessage& in);
  // The topic session (live or stored) of a thread of the chat.
  std::optional<session::Session> FindTopicSession(const LarkCallContext& ctx, const std::string& chat_id,
                                                   const std::string& root_id, const std::string& thread_id);
  // An untitled topic takes its name from the first text typed into it.
  Error NameUntitledTopic(const LarkCallContext& ctx, const std::shared_ptr<session::RuntimeSession>& rt,
                          const std::string& text);

  // ----- contact assistant (contact_assistant.cpp) -----
  bool ContactAssistantEnabled(const LarkRouteContext& rc) const;
  LarkRouteResult RouteDirectContactMessage(const LarkCallContext& ctx, const LarkIncomingMessage& in,
                                            const std::vector<std::string>& pieces);

  // ----- attachments (attachment_route.cpp) -----
  // input_message_id: the message the session's next card answers (empty:
  // the card goes to the chat).
  LarkRouteResult RouteAttachments(const LarkCallContext& ctx, const std::string& text,
                                   const std::vector<std::string>& pieces,
                                   const std::vector<LarkAttachmentRef>& refs, LarkRouteContext rc,
                                   const std::string& input_message_id);

  // ----- chat sessions (chat_sessions.cpp) -----
  // The session made (found false when none was) and the error of the step
  // that failed, which may come after the session was made.
  session::SessionOutcome CreateImplicitLarkSessionForMessage(const LarkCallContext& ctx, const LarkRouteContext& rc);
  session::SessionOutcome CreateDirectBotSessionForMessage(const LarkCallContext& ctx, const LarkRouteContext& rc);
  session::SessionOutcome CreateLarkSessionForMessage(const LarkCallContext& ctx, const std::string& name,
                                                      const LarkRouteContext& rc);
  LarkRouteRuntime EnsureRouteRuntime(const LarkCallContext& ctx, const std::string& session_id,
                                      const LarkRouteContext& rc);

  // ----- input queue (input_queue_drain.cpp) -----
  // A card went out for the session: the next waiting input is typed, unless
  // the round of the queued input typed before has not ended yet.
  void OnNotificationSent(const std::string& session_id);
  LarkInputQueue& Queue() { return queue_; }
  LarkSeenMessages& Seen() { return seen_; }
  std::shared_ptr<LarkMessageRegistry> Registry() const;

  // ----- handled messages across a restart (message_journal.cpp) -----
  // Types the inputs that messages handed to their sessions before the last
  // process ended and that it did not type: reviving each session, the first
  // message's at once (or queued while the agent is busy), the others queued.
  // Only the first call of a process does anything.
  void ResumeWaitingInputs(const Context& ctx);

 private:
  struct Resolution {
    std::string SessionID;
    // The session is not this chat's: the message reaches it by a reply to
    // one of its messages, by naming it, or as the one notified last.
    bool FromAnotherChat = false;
  };
  Resolution resolveSession(const LarkCallContext& ctx, const std::string& text, const LarkRouteContext& rc);
  bool sessionIsActive(const LarkCallContext& ctx, const std::string& session_id);

  // Where the bot has a developer, only the developer may do what the caller
  // asks: whether this sender may, and the refusal anyone else gets.
  bool senderMayAct(const LarkRouteContext& rc) const;
  LarkRouteResult refuseNotDeveloper(const LarkCallContext& ctx, const LarkRouteContext& rc);
  void markLarkMessageProcessing(const LarkCallContext& ctx, const std::string& message_id);

  LarkRouteResult routeStop(const LarkCallContext& ctx, const std::string& session_id, const LarkRouteContext& rc);
  LarkRouteResult routeRawContent(const LarkCallContext& ctx, const std::string& session_id,
                                  const LarkRouteContext& rc);
  LarkRouteResult routeInput(const LarkCallContext& ctx, Resolution resolved, const std::vector<std::string>& pieces,
                             const std::string& command_text, const LarkRouteContext& rc);
  // A text for a session whose files wait for it (attachment_route.cpp).
  LarkRouteResult routePendingFilesInput(const LarkCallContext& ctx, const std::string& session_id,
                                         const std::vector<std::string>& pieces, const std::string& command_text,
                                         const LarkRouteContext& rc);
  // A start command (start_flow.cpp): a named session, its presets, the rest
  // of the message queued.
  LarkRouteResult routeStartCommand(const LarkCallContext& ctx, const LarkStartCommand& cmd,
                                    const std::vector<std::string>& pieces, const LarkRouteContext& rc);
  // The workspace and start presets of a group's new shell session (start_flow.cpp).
  void runBotAddedPresets(const session::Session& s);
  // The auto-summary prompt one second after an input, when the session's
  // switch is on (auto_summary.cpp).
  void scheduleAutoSummary(const std::shared_ptr<session::RuntimeSession>& rt, const std::string& text);

  // ----- contact conversations (contact_conversation.cpp) -----
  // A person's group with the developer and the session that serves it.
  struct ContactConversation {
    session::Session Record;
    std::shared_ptr<session::RuntimeSession> Runtime;
    session::LarkContactBinding Binding;
  };
  // Both are called with groupSessionMu_ held. A new group and session for
  // the person; previous: the person's stored binding, whose creation time
  // the new one keeps.
  Result<ContactConversation> createContactConversation(const LarkCallContext& ctx, const std::string& person_open_id,
                                                        const std::optional<session::LarkContactBinding>& previous);
  // The binding's group, whose session is gone, gets a new session.
  Result<ContactConversation> rebindContactConversation(const LarkCallContext& ctx,
                                                        const session::LarkContactBinding& binding);
  std::string larkUserDisplayNameOrOpenID(const LarkCallContext& ctx, const std::string& open_id);
  // The session of a conversation, named for the person and the developer,
  // live and holding its cards back until its group is bound.
  struct ContactSession {
    session::Session Record;
    std::shared_ptr<session::RuntimeSession> Runtime;
    std::string PersonName, Name;
  };
  Result<ContactSession> newContactSession(const LarkCallContext& ctx, const std::string& person_open_id);
  // A session bound to its group: mention mode on, developer mode off,
  // notifications on.
  Result<session::Session> settleContactSession(const LarkCallContext& ctx, session::Session s);

  // The session of an unbound chat, made once however many messages race for it.
  Result<std::string> createForUnboundChat(const LarkCallContext& ctx, const LarkRouteContext& rc,
                                           const std::string& command_text);
  std::shared_ptr<std::mutex> chatCreationLock(const std::string& chat_id);

  Result<session::Session> bindSessionToLarkChat(const LarkCallContext& ctx, const std::string& chat_id,
                                                 const session::Session& s);
  Result<session::Session> enableLarkSessionNotifications(const LarkCallContext& ctx, const session::Session& s);
  void recordAgentLarkContext(const session::Session& s, const LarkRouteContext& rc);
  void applyRouteNotificationSettings(const std::shared_ptr<session::RuntimeSession>& rt,
                                      const LarkRouteContext& rc);

  // The live runtime a message's input goes to: the unbound chat's new
  // session, the found one revived, or a new session of its name when it is
  // gone for good. Without a runtime the route says how the message was
  // answered instead; with one, it names the session.
  struct LarkInputTarget {
    LarkRouteResult Route;
    std::shared_ptr<session::RuntimeSession> Runtime;
  };
  LarkInputTarget liveRuntimeForInput(const LarkCallContext& ctx, const std::string& session_id,
                                      const LarkRouteContext& rc, const std::string& command_text);
  // One message's inputs: the first handed to the session's submit
  // pipeline with the rest queued behind it, or, while the agent is busy and
  // may_queue, all of them queued. Their cards answer cards.MessageID;
  // remembered: the message ids that then lead to the session. True when
  // queued rather than typed. The typing's outcome comes later: a failure is
  // logged, and type_failed (when given) is called.
  Result<bool> typeOrQueueInputs(const std::shared_ptr<session::RuntimeSession>& rt, const std::string& session_id,
                                 const std::vector<std::string>& inputs, const std::string& mention,
                                 const LarkRouteContext& cards, const std::vector<std::string>& remembered,
                                 const std::string& summary_text, bool may_queue = true,
                                 std::function<void()> type_failed = {});

  // What a failed typing of an input that carried held files does: they are
  // held again (attachment_route.cpp).
  std::function<void()> holdAgainOnFailure(const std::string& session_id, std::vector<PendingLarkAttachment> held);

  // ----- typing a chat input (chat_input_typing.cpp) -----
  struct ChatTyping {
    std::string Text;
    std::string MentionOpenID;
    std::string InputMessageID;
    bool FromQueue = false;  // typed from the queue: its round must end before the next leaves it
    bool KeepsRunningCard = false;
    std::string SummaryText;              // the automatic summary follows this text
    std::function<void()> Failed;
  };
  // Hands one input to the session's pipeline and returns. Once it is typed
  // the journal strikes it off, the summary is scheduled and the running
  // card goes out; a card of the session that went
  // out while it was being typed is looked at again then.
  void typeChatInput(const std::shared_ptr<session::RuntimeSession>& rt, const std::string& session_id,
                     ChatTyping typing);
  void chatInputTyped(const std::shared_ptr<session::RuntimeSession>& rt, const std::string& session_id,
                      const ChatTyping& typing, const Error& err);
  bool enqueueInputIfRuntimeBusy(const std::shared_ptr<session::RuntimeSession>& rt, const std::string& session_id,
                                 const std::vector<std::string>& pieces, const std::string& mention,
                                 const LarkRouteContext& rc);
  void notifyInputRunning(const std::string& session_id);
  void rememberMessageIDs(const std::string& session_id, const LarkRouteContext& rc);
  static std::vector<std::string> messageIDsOf(const LarkRouteContext& rc);
  std::shared_ptr<std::mutex> drainLock(const std::string& session_id);
  void forgetSession(const std::string& session_id);

  // The Manager's journal of handled messages; none without one (memory only).
  std::shared_ptr<session::ChatMessageJournal> journal() const;
  // Seen in this process, or handled (by an earlier one) within the window.
  bool isRepeat(const std::string& message_id);
  // Its handling ended: a later delivery is a repeat.
  void markHandled(const std::string& message_id);
  // Before any of them is typed: the inputs the message hands to the session.
  void journalAccepted(const std::string& session_id, const std::vector<std::string>& inputs,
                       const std::string& mention, const LarkRouteContext& rc);
  void journalInputDone(const std::string& message_id, const std::string& text);
  void journalDropSession(const std::string& session_id);

  const std::shared_ptr<LarkReplyBridge> bridge_;
  const std::shared_ptr<session::Manager> manager_;
  const std::shared_ptr<LarkMessageRegistry> ownRegistry_;  // when the Manager's is not a chat registry

  LarkSeenMessages seen_;
  LarkInputQueue queue_;
  std::atomic<bool> resumed_{false};
  std::mutex groupSessionMu_;

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> chatCreation_;
  std::map<std::string, std::shared_ptr<std::mutex>> drains_;
  // Per session: chat inputs in its submit pipeline, whether a card went out
  // meanwhile (the queue is looked at again once they are typed), and
  // whether the last input typed from the queue has not seen its round end.
  struct SessionTyping {
    int Typing = 0;
    bool CardWhileTyping = false;
    bool QueuedRoundOpen = false;
  };
  std::map<std::string, SessionTyping> typing_;

  // A message event whose handling may take long (its attachments are
  // downloaded), or one of a chat with such work under way, goes to the
  // chat's lane and the frame is answered at once; false: handle it here.
  bool deferToChatLane(const Context& ctx, const Json& envelope);
  // Last, so that it goes first: no lane job runs once the router is ending.
  std::unique_ptr<LarkChatLanes> lanes_;
};

}  // namespace kivo::lark
