#include "lark/pending_files.h"

#include <algorithm>

namespace kivo::lark {

void LarkPendingFiles::addLocked(const std::string& session_id, const std::vector<PendingLarkAttachment>& files,
                                 bool held) {
  auto& list = files_[session_id];
  for (const auto& f : files) list.push_back({f, held});
}

void LarkPendingFiles::AppendPendingFiles(const std::string& session_id,
                                          const std::vector<PendingLarkAttachment>& files) {
  if (session_id.empty() || files.empty()) return;
  std::lock_guard lk(mu_);
  addLocked(session_id, files, false);
}

void LarkPendingFiles::HoldPendingFiles(const std::string& session_id,
                                        const std::vector<PendingLarkAttachment>& files) {
  if (session_id.empty() || files.empty()) return;
  std::lock_guard lk(mu_);
  addLocked(session_id, files, true);
}

bool LarkPendingFiles::HasPendingFiles(const std::string& session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = files_.find(session_id);
  return it != files_.end() && !it->second.empty();
}

bool LarkPendingFiles::HasTypedFiles(const std::string& session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = files_.find(session_id);
  if (it == files_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const Entry& e) { return !e.Held; });
}

void LarkPendingFiles::ClearPendingFiles(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lk(mu_);
  files_.erase(session_id);
}

std::vector<PendingLarkAttachment> LarkPendingFiles::PendingFiles(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  std::vector<PendingLarkAttachment> out;
  auto it = files_.find(session_id);
  if (it == files_.end()) return out;
  for (const auto& e : it->second) out.push_back(e.File);
  return out;
}

std::vector<PendingLarkAttachment> LarkPendingFiles::TakeHeldFiles(const std::string& session_id) {
  std::lock_guard lk(mu_);
  std::vector<PendingLarkAttachment> held;
  auto it = files_.find(session_id);
  if (it == files_.end()) return held;
  std::vector<Entry> kept;
  for (auto& e : it->second) {
    if (e.Held) {
      held.push_back(std::move(e.File));
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (kept.empty()) {
    files_.erase(it);
  } else {
    it->second = std::move(kept);
  }
  return held;
}

}  // namespace kivo::lark
