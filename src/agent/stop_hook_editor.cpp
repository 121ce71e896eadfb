/*
 * Edits the Stop hooks of a JSON settings file. EnsureClaudeStopHookConfig brings the service's
 * hook up to date or adds it, and RemoveLegacyCodexStopHook takes out hooks with one exact old
 * command. Both read through ReadSettings, rebuild the groups in a new array, and write through
 * WriteSettings only if a hook changed, so a repeated call returns false and leaves the file
 * untouched. Groups of an unknown shape are copied as they are.
 */
#include "agent/stop_hook_editor.h"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include "agent/managed_notify.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/strings.h"
#include "session/shell_words.h"

namespace kivo::agent {

namespace {

constexpr int kStopHookTimeout = 5;

// Compared as a whole with the command in the settings file, so a change of even one character
// here would stop existing hooks from being found.
const char kLegacyStopCommand[] =
    "if [ -z \"${WENDLE_HOOK_URL:-}\" ] || [ -z \"${WENDLE_SESSION_ID:-}\" ] || [ -z \"${WENDLE_HOOK_TOKEN:-}\" ]; "
    "then exit 0; fi; /usr/bin/curl --silent --max-time 2 -o /dev/null -X POST "
    "\"${WENDLE_HOOK_URL}/api/sessions/${WENDLE_SESSION_ID}/hook/turn-ended\" "
    "-H \"X-Wendle-Hook-Token: ${WENDLE_HOOK_TOKEN}\" -H 'Content-Type: application/json' "
    "--data-binary @- >/dev/null 2>&1 || true";

struct SettingsFile {
  Json doc;
  // The mode for a file that does not exist yet; an existing file's own permissions take its
  // place.
  mode_t mode = 0600;
  bool exists = false;
};

// The file as a JSON object; blank, null and missing files are empty objects.
Result<SettingsFile> ReadSettings(const std::string& path, bool missing_ok) {
  SettingsFile f;
  f.doc = Json::object();
  auto read = ReadFile(path);
  if (!read) {
    if (missing_ok && IsNotFound(read.error())) return f;
    return read.error();
  }
  f.exists = true;
  struct stat st{};
  // The mask keeps the permission bits and drops the file type. If stat fails, the default mode
  // remains.
  if (::stat(path.c_str(), &st) == 0) f.mode = st.st_mode & 0777;
  if (TrimUnicodeSpace(*read).empty()) return f;
  auto parsed = JsonParse(*read);
  if (!parsed) return Error::Wrap("parse " + path, parsed.error());
  if (parsed->is_null()) return f;
  if (!parsed->is_object()) return Error::New("parse " + path + ": settings must be a JSON object");
  f.doc = std::move(*parsed);
  return f;
}

// Object members in ascending key order, at every depth.
Json SortedKeys(const Json& j) {
  // Arrays keep their order, which carries meaning for hooks; only the objects inside them are
  // sorted.
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& e : j) out.push_back(SortedKeys(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = SortedKeys(j.at(k));
  return out;
}

Error WriteSettings(const std::string& path, const Json& doc, mode_t mode) {
  return WriteFileAtomically(path, JsonDumpIndented(SortedKeys(doc)) + "\n", mode);
}

// Looks for the flag as a separate shell word and ignores the executable. A hook that names a
// different executable path is therefore recognised and updated instead of being joined by a
// second one.
bool IsServiceStopHook(const Json& hook) {
  if (!hook.is_object()) return false;
  auto it = hook.find("command");
  if (it == hook.end() || !it->is_string()) return false;
  const auto words = session::ShellFields(it->get<std::string>());
  return std::find(words.begin(), words.end(), "--claude-stop") != words.end();
}

// The hook must be an object, which IsServiceStopHook has checked. The timeout is compared without
// its fraction, so 5.0 counts as current; a missing member does not.
bool IsManagedHook(const Json& hook, const std::string& command) {
  auto type = hook.find("type");
  auto cmd = hook.find("command");
  auto timeout = hook.find("timeout");
  return type != hook.end() && *type == "command" && cmd != hook.end() && *cmd == command &&
         timeout != hook.end() && timeout->is_number() && std::trunc(timeout->get<double>()) == kStopHookTimeout;
}

// Sets these three members only; others in the hook are kept.
void SetManaged(Json& hook, const std::string& command) {
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = kStopHookTimeout;
}

}  // namespace

Result<bool> EnsureClaudeStopHookConfig(const std::string& path, const std::string& executable) {
  auto file = ReadSettings(path, true);
  if (!file) return file.error();
  Json& doc = file->doc;
  // A value of another type is refused, not overwritten, so the user's settings are not lost.
  if (doc.contains("hooks") && !doc["hooks"].is_object()) {
    return Error::New("parse " + path + ": hooks must be an object");
  }
  // operator[] adds a null member if the key is missing, and the next line makes it an object. An
  // explicit null was already refused above.
  Json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  Json stop = Json::array();
  if (hooks.contains("Stop")) {
    if (!hooks["Stop"].is_array()) return Error::New("parse " + path + ": hooks.Stop must be an array");
    stop = hooks["Stop"];
  }

  const std::string command = ManagedClaudeStopCommand(executable);
  bool changed = false;
  bool met = false;
  Json groups = Json::array();
  for (Json& group : stop) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
      groups.push_back(group);
      continue;
    }
    Json kept = Json::array();
    for (Json& hook : group["hooks"]) {
      if (!IsServiceStopHook(hook)) {
        kept.push_back(hook);
      } else if (!met) {
        met = true;
        // Must be tested before SetManaged, after which the hook would match in any case.
        if (!IsManagedHook(hook, command)) changed = true;
        SetManaged(hook, command);
        kept.push_back(hook);
      } else {
        // A further service hook is dropped, so that one turn's end does not run the command
        // twice. With an outdated hook followed by a current one, the first is rewritten in its
        // place and the second goes.
        changed = true;
      }
    }
    // A group left without hooks is dropped. This alone does not count as a change, so a group
    // that was empty from the start disappears only when the file is written for another reason.
    if (kept.empty()) continue;
    group["hooks"] = std::move(kept);
    groups.push_back(group);
  }
  // No group held the service's hook, so it gets a group of its own at the end.
  if (!met) {
    Json hook = Json::object();
    SetManaged(hook, command);
    Json group = Json::object();
    group["hooks"] = Json::array({hook});
    groups.push_back(std::move(group));
    changed = true;
  }
  // Returning before the write also keeps the user's own formatting and key order, which
  // WriteSettings would replace.
  if (!changed) return false;
  hooks["Stop"] = std::move(groups);
  if (Error err = WriteSettings(path, doc, file->mode)) return err;
  return true;
}

Result<bool> RemoveLegacyCodexStopHook(const std::string& path) {
  auto file = ReadSettings(path, true);
  if (!file) return file.error();
  // Nothing to remove, and no file is created.
  if (!file->exists) return false;
  Json& doc = file->doc;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return false;
  auto stop = hooks->find("Stop");
  if (stop == hooks->end() || !stop->is_array()) return false;

  bool removed = false;
  Json groups = Json::array();
  for (const Json& group : *stop) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) {
      groups.push_back(group);
      continue;
    }
    Json kept = Json::array();
    for (const Json& hook : group["hooks"]) {
      // The key is tested first because operator[] on a constant object needs it to be present.
      // Only an equal command counts, so a hook the user has altered stays.
      const bool legacy = hook.is_object() && hook.contains("command") && hook["command"] == kLegacyStopCommand;
      if (legacy) {
        removed = true;
      } else {
        kept.push_back(hook);
      }
    }
    if (kept.empty()) continue;
    // A copy, as the groups are read as constants; the group's other members go along unchanged.
    Json g = group;
    g["hooks"] = std::move(kept);
    groups.push_back(std::move(g));
  }
  if (!removed) return false;
  // Without groups the Stop key goes as well, so no empty list is left; the hooks object stays.
  if (groups.empty()) {
    hooks->erase("Stop");
  } else {
    *stop = std::move(groups);
  }
  if (Error err = WriteSettings(path, doc, file->mode)) return err;
  return true;
}

}  // namespace kivo::agent
