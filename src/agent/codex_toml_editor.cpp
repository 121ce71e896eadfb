/*
 * Replaces the notify command in a TOML configuration, working on the whole text in memory. The
 * command found there is first reduced to the program that was set before ours and then wrapped
 * again, so that a second run does not wrap our own wrapper. Check and write come last: an error
 * on the way returns before the file is touched.
 */
#include "agent/codex_toml_editor.h"

#include <sys/stat.h>

#include "agent/managed_notify.h"
#include "agent/toml_notify.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/lexical_path.h"

namespace kivo::agent {

namespace {

std::string NotifyLine(const NotifyCommand& managed) {
  Json list = Json::array();
  for (const auto& s : managed) list.push_back(s);
  return "notify = " + JsonDump(list) + "\n";
}

}  // namespace

Result<bool> EnsureCodexNotifyConfig(const std::string& path, const std::string& executable) {
  std::string old;
  mode_t mode = 0600;
  auto read = ReadFile(path);
  if (read) {
    old = std::move(*read);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  } else if (!IsNotFound(read.error())) {
    return read.error();
  }

  auto found = FindTopLevelNotify(old);
  if (!found) return Error::Wrap("parse " + path, found.error());

  NotifyCommand previous;
  const NotifyCommand& list = found->List;
  if (list.size() > 1 && list[1] == "--codex-notify") {
    auto forward = ManagedCodexNotifyForward(list);
    if (!forward) return Error::Wrap("parse managed notify in " + path, forward.error());
    previous = std::move(*forward);
  } else if (!list.empty() && PathBase(list[0]) == "codex-turn-ended-hook.sh") {
    // The script's own path is dropped and its arguments are the earlier command:
    // ["/x/codex-turn-ended-hook.sh", "say", "hi"] leaves ["say", "hi"].
    previous.assign(list.begin() + 1, list.end());
  } else {
    previous = list;
  }
  previous = RemoveDuplicateManagedPreviousNotify(previous);

  auto managed = ManagedCodexNotify(executable, previous);
  if (!managed) return managed.error();
  const std::string line = NotifyLine(*managed);

  std::string next;
  if (found->Found) {
    next = old.substr(0, found->Start) + line + old.substr(found->End);
  } else {
    // At the top, because TOML would count a key placed after a table header as part of that
    // table.
    next = line;
    if (!old.empty() && old.front() != '\n') next += "\n";
    next += old;
  }
  next = DisableCodexStartupUpdateCheck(next);
  if (next == old) return false;

  if (Error err = CheckManagedNotifyTOML(path, next, *managed)) return err;
  if (Error err = WriteFileAtomically(path, next, mode)) return err;
  return true;
}

}  // namespace kivo::agent
