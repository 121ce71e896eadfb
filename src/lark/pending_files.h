#pragma once
// Files of a chat message that were typed into a session's terminal without
// Enter, waiting for the text that completes the input. Memory only.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::lark {

// One downloaded attachment: its kind ("image" or "file") and absolute path.
struct PendingLarkAttachment {
  std::string Kind;
  std::string Path;
  bool operator==(const PendingLarkAttachment&) const = default;
};

class LarkPendingFiles {
 public:
  // Adds to the session's list; nothing for an empty id or list.
  void AppendPendingFiles(const std::string& session_id, const std::vector<PendingLarkAttachment>& files);
  bool HasPendingFiles(const std::string& session_id) const;
  // Also when the session is deleted, so that no list outlives its session.
  void ClearPendingFiles(const std::string& session_id);
  std::vector<PendingLarkAttachment> PendingFiles(const std::string& session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<PendingLarkAttachment>> files_;
};

}  // namespace kivo::lark
