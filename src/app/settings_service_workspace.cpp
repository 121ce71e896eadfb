// The workspace directories offered for switching a session's workspace.

#include <set>
#include <sys/stat.h>

#include "app/settings_service.h"
#include "common/strings.h"

namespace kivo::app {

// The first bad entry fails the whole call, so the result is either every option, trimmed and in
// input order, or an error.
Result<std::vector<WorkspaceOption>> ValidateWorkspaceOptions(const std::vector<WorkspaceOption>& options) {
  std::vector<WorkspaceOption> out;
  std::set<std::string> labels, paths;
  for (const WorkspaceOption& option : options) {
    WorkspaceOption w{TrimUnicodeSpace(option.Label), TrimUnicodeSpace(option.Value), false};
    if (w.Label.empty() || w.Value.empty()) return Error::New("工作目录名称和路径不能为空");
    if (w.Value.front() != '/') return Error::New("工作目录必须使用绝对路径");
    struct stat st{};
    // stat follows symbolic links, so a link that leads to a directory passes.
    if (::stat(w.Value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::New("工作目录不存在或不可访问：" + w.Value);
    }
    // Compared byte for byte after trimming: "/a" and "/a/" count as two paths.
    if (!labels.insert(w.Label).second || !paths.insert(w.Value).second) {
      return Error::New("工作目录名称和路径不能重复");
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace kivo::app
