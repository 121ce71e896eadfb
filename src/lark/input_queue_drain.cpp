// The queue's way out: each card that goes out for a session types its next
// waiting input, one per round.

#include "common/log.h"
#include "common/strings.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

void LarkMessageRouter::InstallManagerHooks() {
  if (!manager_) return;
  std::weak_ptr<LarkMessageRouter> weak = weak_from_this();
  manager_->SetNotificationSentHook([weak](const std::string& id) {
    if (auto self = weak.lock()) self->OnNotificationSent(id);
  });
  manager_->SetSessionDeletedHook([weak](const std::string& id) {
    if (auto self = weak.lock()) self->forgetSession(id);
  });
}

std::shared_ptr<std::mutex> LarkMessageRouter::drainLock(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto& lock = drains_[session_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

void LarkMessageRouter::forgetSession(const std::string& session_id) {
  queue_.Drop(session_id);
  journalDropSession(session_id);
  bridge_->PendingFiles().ClearPendingFiles(session_id);
  std::lock_guard lk(mu_);
  drains_.erase(session_id);
  typing_.erase(session_id);
}

void LarkMessageRouter::OnNotificationSent(const std::string& session_id) {
  if (!manager_ || session_id.empty()) return;
  // Cards of one session may go out close together (the end of the agent's
  // start-up, a retried card): each waits for the one before to finish typing.
  auto lock = drainLock(session_id);
  std::lock_guard draining(*lock);
  auto rt = manager_->GetRuntime(session_id);
  const bool running = rt && rt->Snapshot().Status == session::SessionStatus::kRunning;
  {
    std::lock_guard lk(mu_);
    auto it = typing_.find(session_id);
    if (it != typing_.end()) {
      SessionTyping& st = it->second;
      // An input is being typed: this card is looked at once it is, when
      // the round it opens shows whether the card ended it.
      if (st.Typing > 0) {
        st.CardWhileTyping = true;
        return;
      }
      // A card that went out while the round of the input typed from the
      // queue still runs belongs to an earlier round: the next input waits
      // for the card that ends this one.
      if (st.QueuedRoundOpen && running) return;
      typing_.erase(it);
    }
  }
  std::optional<LarkPipelineInput> next = queue_.Pop(session_id);
  if (!next) return;
  if (!rt) {
    // The session has no terminal any more: the input is dropped.
    journalInputDone(next->InputMessageID, next->Text);
    return;
  }
  manager_->EnsureBrowser(session_id);
  rt->SetNotificationAssistantName(next->AssistantName);
  if (next->PreserveRunningNotification) rt->CreateNewRunningNotification(next->MentionOpenID, next->InputMessageID);
  ChatTyping typing;
  typing.Text = next->Text;
  typing.MentionOpenID = next->MentionOpenID;
  typing.InputMessageID = next->InputMessageID;
  typing.FromQueue = true;
  typing.KeepsRunningCard = next->PreserveRunningNotification;
  typing.SummaryText = next->Text;
  typeChatInput(rt, session_id, std::move(typing));
}

}  // namespace kivo::lark
