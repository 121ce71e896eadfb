#pragma once
// Chat inputs that wait for their session: the pieces of a message after the
// first, and every piece while the agent is busy. Each card that goes out for
// a session lets one input through, so a pipeline's pieces reach the terminal
// one round at a time. Memory only: a restart loses them.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lark/route_context.h"

namespace kivo::lark {

struct LarkPipelineInput {
  std::string Text;            // trimmed, never empty
  std::string InputMessageID;  // the chat message it came from
  std::string MentionOpenID;   // whom its cards mention
  std::string AssistantName;   // answered on the developer's behalf
  // It gets a running card of its own before it is typed, and keeps it.
  bool PreserveRunningNotification = false;
  bool operator==(const LarkPipelineInput&) const = default;
};

class LarkInputQueue {
 public:
  // Appends the non-blank texts, in order; only the first made keeps its
  // running card, and only with keep_first.
  void Enqueue(const std::string& session_id, const std::vector<std::string>& texts,
               const std::string& mention_open_id, bool keep_first, const LarkRouteContext* rc = nullptr);
  std::optional<LarkPipelineInput> Pop(const std::string& session_id);
  // The session was deleted: its inputs go with it.
  void Drop(const std::string& session_id);
  std::vector<LarkPipelineInput> Waiting(const std::string& session_id) const;
  size_t Sessions() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<LarkPipelineInput>> pipelines_;  // never an empty list
};

}  // namespace kivo::lark
