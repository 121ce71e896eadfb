#include "lark/pending_files.h"

namespace kivo::lark {

void LarkPendingFiles::AppendPendingFiles(const std::string& session_id,
                                          const std::vector<PendingLarkAttachment>& files) {
  if (session_id.empty() || files.empty()) return;
  std::lock_guard lk(mu_);
  auto& list = files_[session_id];
  list.insert(list.end(), files.begin(), files.end());
}

bool LarkPendingFiles::HasPendingFiles(const std::string& session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = files_.find(session_id);
  return it != files_.end() && !it->second.empty();
}

void LarkPendingFiles::ClearPendingFiles(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lk(mu_);
  files_.erase(session_id);
}

std::vector<PendingLarkAttachment> LarkPendingFiles::PendingFiles(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(session_id);
  return it == files_.end() ? std::vector<PendingLarkAttachment>{} : it->second;
}

}  // namespace kivo::lark
