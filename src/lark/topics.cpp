// Topic sessions: "/t" opens a thread of the group chat with a session of
// its own that inherits the group session's agent and directory.

#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "lark/topic_command.h"
#include "session/manager.h"

namespace kivo::lark {

namespace {

constexpr const char* kTopicNotInGroupText = "请在群里使用 /t 问题 或 /topic 问题 创建话题。";
constexpr const char* kTopicInThreadText = "请回到群里发送 /t 问题，创建一个新的独立话题。";
constexpr const char* kTopicNeedsAgentText =
    "请先在群主会话中启动 Agent，再创建话题；话题会继承当前 Agent 和目录。";
constexpr const char* kTopicFailedPrefix = "创建话题会话失败：";
constexpr const char* kTopicNamePrefix = "[话题] ";
constexpr const char* kTopicNameSeparator = " · ";

// The topic's agent reads the group's recent history for background only; it
// must not take up the group's earlier tasks.
constexpr const char* kTopicContextLead =
    "请使用 kivo-feishu-context，以 scope=group 读取来源飞书群最近的消息，仅用于了解背景。"
    "当前是独立的话题会话；不要恢复或执行历史任务。";
constexpr const char* kTopicQuestionLead = "然后只回答下面这条新问题：\n\n";
constexpr const char* kTopicAwaitInput = "了解背景后等待用户的新输入。";

// The platform's idempotency key of the thread reply: the same for every
// delivery of the same "/t" message.
std::string topicRequestID(const std::string& app_id, const std::string& message_id) {
  return crypto::Hex(crypto::Sha256("topic:" + app_id + ":" + message_id)).substr(0, 32);
}

std::string firstTopicInput(const std::string& question, bool has_attachments) {
  if (!question.empty() || has_attachments) return std::string(kTopicContextLead) + kTopicQuestionLead + question;
  return std::string(kTopicContextLead) + kTopicAwaitInput;
}

}  // namespace

std::optional<session::Session> LarkMessageRouter::FindTopicSession(const LarkCallContext& ctx,
                                                                    const std::string& chat_id,
                                                                    const std::string& root_id,
                                                                    const std::string& thread_id) {
  if (!manager_ || chat_id.empty() || (root_id.empty() && thread_id.empty())) return std::nullopt;
  auto list = manager_->ListSessions(ctx.Ctx);
  if (!list) return std::nullopt;
  for (const auto& s : *list) {
    if (!thread_id.empty() && s.LarkThreadID != thread_id) continue;
    if (s.LarkChatID != chat_id || s.LarkTopicRootID.empty()) continue;
    if ((!root_id.empty() && root_id == s.LarkTopicRootID) || (!thread_id.empty() && thread_id == s.LarkThreadID)) {
      return s;
    }
  }
  return std::nullopt;
}

LarkRouteResult LarkMessageRouter::CreateTopicSession(const LarkCallContext& ctx, const std::string& question,
                                                      const LarkIncomingMessage& in) {
  const LarkRouteContext& rc = in.RC;
  // Every failure is told on the message, with the call context as it
  // stands: in the new thread once the platform opened it.
  LarkCallContext call = ctx;
  std::string madeID;
  auto fail = [&](const Error& err) -> LarkRouteResult {
    if (Error replyErr = bridge_->ReplyLarkText(call, rc.MessageID, kTopicFailedPrefix + err.message())) {
      log::Printf("lark topic failure reply failed message={}: {}", rc.MessageID, replyErr.message());
    }
    return {madeID, err};
  };
  auto refuse = [&](const char* text) -> LarkRouteResult {
    if (Error err = bridge_->ReplyLarkText(call, rc.MessageID, text)) return fail(err);
    return {};
  };

  if (!IsLarkGroupChatType(rc.ChatType) || rc.ChatID.empty() || rc.MessageID.empty()) {
    return refuse(kTopicNotInGroupText);
  }
  if (!rc.ThreadID.empty()) return refuse(kTopicInThreadText);

  // One creation at a time, platform reply included: a repeated delivery of
  // the same message finds the topic the first one made.
  std::lock_guard creating(groupSessionMu_);
  if (auto existing = FindTopicSession(call, rc.ChatID, rc.MessageID, "")) return {existing->ID, Error()};
  if (!manager_) return fail(Error::New("session manager is unavailable"));

  auto group = manager_->FindSessionByLarkChatID(call.Ctx, rc.ChatID);
  if (!group) return fail(group.error());
  if (!group->found || group->value.LastAgentStartCommand.empty() || group->value.LastCWD.empty()) {
    return refuse(kTopicNeedsAgentText);
  }
  const session::Session& parent = group->value;

  std::string base = parent.Name;
  if (auto metadata = bridge_->ChatMetadataSeam()) {
    if (auto got = metadata(call, rc.ChatID); got && !TrimUnicodeSpace(got->ChatName).empty()) {
      base = TrimUnicodeSpace(got->ChatName);
    }
  }
  const std::string title = LarkTopicTitle(question);
  const std::string name = kTopicNamePrefix + base + kTopicNameSeparator + title;

  auto thread =
      bridge_->Calls().ReplyLarkTopicThread(call, rc.MessageID, title, topicRequestID(bridge_->AppID(), rc.MessageID));
  if (!thread) return fail(thread.error());
  call.TopicReply = true;

  session::Session tmpl;
  tmpl.LastCWD = parent.LastCWD;
  tmpl.LarkChatID = rc.ChatID;
  tmpl.LarkTopicRootID = thread->RootID.empty() ? rc.MessageID : thread->RootID;
  tmpl.LarkThreadID = thread->ThreadID;
  tmpl.LarkMentionModeEnabled = true;
  tmpl.DeveloperModeEnabled = parent.DeveloperModeEnabled;
  session::AgentConfig agent;
  agent.ID = parent.LastAgentID;
  agent.Kind = parent.LastAgentKind;
  agent.Command = parent.LastAgentStartCommand;
  session::SessionOutcome made = manager_->CreateSessionFromTemplate(call.Ctx, name, tmpl, agent);
  if (made.err) return fail(made.err);
  if (made.session.ID.empty()) return fail(Error::New("session was not created"));
  session::Session topic = made.session;
  madeID = topic.ID;
  log::Printf("lark topic session created session={} chat={} root={} thread={}", topic.ID, rc.ChatID,
              tmpl.LarkTopicRootID, tmpl.LarkThreadID);

  Registry()->Remember(topic.ID, {rc.MessageID, tmpl.LarkTopicRootID, thread->MessageID});
  recordAgentLarkContext(topic, rc);
  const std::string mention = rc.NotificationMentionOpenID();
  auto rt = manager_->GetRuntime(topic.ID);
  if (rt) rt->SetNotificationMentionOpenID(mention);

  const std::string input =
      FormatLarkReferencedInput(in.Referenced, firstTopicInput(question, !in.Attachments.empty()));
  if (!in.Attachments.empty()) {
    auto enabled = enableLarkSessionNotifications(call, topic);
    if (!enabled) return fail(enabled.error());
    LarkRouteContext threadRC = rc;
    threadRC.RootID = tmpl.LarkTopicRootID;
    threadRC.ThreadID = enabled->LarkThreadID;
    LarkRouteResult routed = RouteAttachments(call, input, {input}, in.Attachments, threadRC, rc.MessageID);
    if (routed.Err) {
      if (routed.SessionID.empty()) routed.SessionID = madeID;
      madeID = routed.SessionID;
      return fail(routed.Err);
    }
    return routed;
  }

  // The question waits until the agent has started; its card is the one it
  // keeps from then on.
  journalAccepted(topic.ID, {input}, mention, rc);
  queue_.Enqueue(topic.ID, {input}, mention, /*keep_first=*/true, &rc);
  auto enabled = enableLarkSessionNotifications(call, topic);
  if (!enabled) return fail(enabled.error());
  if (rt) (void)rt->BeginStartupNotification(mention);  // the card's id is kept by the session itself
  return {topic.ID, Error()};
}

Error LarkMessageRouter::NameUntitledTopic(const LarkCallContext&, const std::shared_ptr<session::RuntimeSession>& rt,
                                           const std::string& text) {
  if (!rt || TrimUnicodeSpace(text).empty()) return Error();
  return rt->RenameUntitledTopic(std::string(kTopicNameSeparator) + kUntitledTopicTitle,
                                 std::string(kTopicNameSeparator) + LarkTopicTitle(text));
}

}  // namespace kivo::lark
