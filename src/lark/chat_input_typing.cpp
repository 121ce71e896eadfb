// A chat input handed to its session's submit pipeline. The frame that
// brought it is answered as soon as it is handed over (the journal holds it
// by then), so what follows its typing runs when the pipeline tells the
// outcome: the journal strikes it off, the running card goes out, and a card
// of the session that went out while it was being typed is looked at again,
// as it would have been had the typing held the queue until then.

#include "common/log.h"
#include "common/timer.h"
#include "lark/message_router.h"
#include "session/manager.h"

namespace kivo::lark {

void LarkMessageRouter::typeChatInput(const std::shared_ptr<session::RuntimeSession>& rt,
                                      const std::string& session_id, ChatTyping typing) {
  {
    std::lock_guard lk(mu_);
    ++typing_[session_id].Typing;
  }
  session::SubmitOptions o;
  o.Text = typing.Text;
  o.MentionOpenID = typing.MentionOpenID;
  o.InputMessageIDs = {typing.InputMessageID};
  o.KeepsRunningCard = typing.KeepsRunningCard;
  std::weak_ptr<LarkMessageRouter> weak = weak_from_this();
  rt->Submit(std::move(o), [weak, rt, session_id, typing = std::move(typing)](Error err) {
    if (auto self = weak.lock()) self->chatInputTyped(rt, session_id, typing, err);
  });
}

void LarkMessageRouter::chatInputTyped(const std::shared_ptr<session::RuntimeSession>& rt,
                                       const std::string& session_id, const ChatTyping& typing, const Error& err) {
  // A failed typing is not tried again, here or after a restart.
  journalInputDone(typing.InputMessageID, typing.Text);
  bool again = false;
  {
    std::lock_guard lk(mu_);
    auto it = typing_.find(session_id);
    if (it != typing_.end()) {
      SessionTyping& st = it->second;
      if (st.Typing > 0) --st.Typing;
      if (!err && typing.FromQueue) st.QueuedRoundOpen = true;
      if (st.Typing == 0 && st.CardWhileTyping) {
        st.CardWhileTyping = false;
        again = true;
      }
      if (st.Typing == 0 && !st.CardWhileTyping && !st.QueuedRoundOpen) typing_.erase(it);
    }
  }
  if (err) {
    log::Printf("lark message router failed to type input session={} message={} from_queue={}: {}", session_id,
                typing.InputMessageID, typing.FromQueue, err.message());
    if (typing.Failed) typing.Failed();
  } else {
    scheduleAutoSummary(rt, typing.SummaryText);
  }
  if (!err || again) {
    // The running card and the queue's next input wait on the platform: off
    // the pipeline's workers, which type every session's input. The card is
    // a write of the session's card queue, and the queue's next input
    // follows it.
    std::weak_ptr<LarkMessageRouter> weak = weak_from_this();
    std::function<void()> next;
    if (again) {
      next = [weak, session_id] {
        if (auto self = weak.lock()) self->OnNotificationSent(session_id);
      };
    }
    if (!err) {
      rt->PostInputRunning(std::move(next));
    } else {
      Go(std::move(next));
    }
  }
}

}  // namespace kivo::lark
