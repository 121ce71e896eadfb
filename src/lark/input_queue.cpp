/*
 * Keeps a first-in, first-out list of inputs for each session, all behind one mutex. Enqueue
 * builds its inputs before it takes the lock, so the pieces of one call stay together. A session
 * has a map entry only while something waits for it.
 */
#include "lark/input_queue.h"

#include "common/strings.h"

namespace kivo::lark {

void LarkInputQueue::Enqueue(const std::string& session_id, const std::vector<std::string>& texts,
                             const std::string& mention_open_id, bool keep_first, const LarkRouteContext* rc) {
  if (session_id.empty() || texts.empty()) return;
  std::vector<LarkPipelineInput> made;
  for (const auto& t : texts) {
    std::string text = TrimUnicodeSpace(t);
    if (text.empty()) continue;
    LarkPipelineInput in;
    in.Text = std::move(text);
    if (rc != nullptr) {
      in.InputMessageID = rc->MessageID;
      in.AssistantName = rc->AssistantName;
    }
    in.MentionOpenID = TrimUnicodeSpace(mention_open_id);
    // made is still empty only for the first non-blank text: {" ", "a", "b"} with keep_first marks
    // "a" alone.
    in.PreserveRunningNotification = keep_first && made.empty();
    made.push_back(std::move(in));
  }
  // Without this return, operator[] below would create an empty list, and Pop would call front()
  // on it.
  if (made.empty()) return;
  std::lock_guard lk(mu_);
  auto& list = pipelines_[session_id];
  list.insert(list.end(), made.begin(), made.end());
}

std::optional<LarkPipelineInput> LarkInputQueue::Pop(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = pipelines_.find(session_id);
  if (it == pipelines_.end()) return std::nullopt;
  LarkPipelineInput head = std::move(it->second.front());
  it->second.erase(it->second.begin());
  // Keeps Sessions() a count of sessions with waiting inputs.
  if (it->second.empty()) pipelines_.erase(it);
  return head;
}

void LarkInputQueue::Drop(const std::string& session_id) {
  std::lock_guard lk(mu_);
  pipelines_.erase(session_id);
}

std::vector<LarkPipelineInput> LarkInputQueue::Waiting(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = pipelines_.find(session_id);
  return it == pipelines_.end() ? std::vector<LarkPipelineInput>{} : it->second;
}

size_t LarkInputQueue::Sessions() const {
  std::lock_guard lk(mu_);
  return pipelines_.size();
}

}  // namespace kivo::lark
