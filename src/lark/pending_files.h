#pragma once
// Files of a chat message that wait for the text that completes the input:
// typed into a session's terminal without Enter, or, while the session's
// agent was busy, held back untyped so that nothing lands in the running
// agent's screen; those go in front of the next input instead. Memory only.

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
  // Adds files whose paths are on the terminal's line; nothing for an empty
  // id or list.
  void AppendPendingFiles(const std::string& session_id, const std::vector<PendingLarkAttachment>& files);
  // Adds confirmed files that were not typed; nothing for an empty id or list.
  void HoldPendingFiles(const std::string& session_id, const std::vector<PendingLarkAttachment>& files);
  // Typed or held.
  bool HasPendingFiles(const std::string& session_id) const;
  // Whether paths of the session's files are on its terminal's line, typed
  // while its agent was idle: that typing alone made the session "running",
  // with no round under way whose end would let a waiting input through.
  bool HasTypedFiles(const std::string& session_id) const;
  // Also when the session is deleted, so that no list outlives its session.
  void ClearPendingFiles(const std::string& session_id);
  // Every pending file of the session, typed and held, in arrival order.
  std::vector<PendingLarkAttachment> PendingFiles(const std::string& session_id) const;
  // Removes the held files from the list and returns them: the caller types
  // them now (and appends or holds them again as that went).
  std::vector<PendingLarkAttachment> TakeHeldFiles(const std::string& session_id);

 private:
  struct Entry {
    PendingLarkAttachment File;
    bool Held = false;
  };
  void addLocked(const std::string& session_id, const std::vector<PendingLarkAttachment>& files, bool held);

  mutable std::mutex mu_;  // guards files_
  std::map<std::string, std::vector<Entry>> files_;  // never an empty list
};

}  // namespace kivo::lark
