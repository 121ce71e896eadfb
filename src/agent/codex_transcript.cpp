/*
 * Decides from a thread's rollout file whether a completion report may be accepted. The file is
 * searched for below the Codex home; its first record must identify a root thread, and the records
 * after it are scanned to the end, keeping only the latest turn start seen. The verdict compares
 * that turn and its start time with the caller's values. Both steps share one stream, so the first
 * record must be read before the scan.
 */
#include "agent/codex_transcript.h"

#include <dirent.h>

#include <fstream>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/file_paths.h"

namespace kivo::agent {

namespace {

// Names in dir (no "." or ".."); empty when it cannot be read.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// The length test keeps prefix and suffix from sharing a dash: "rollout-" plus the thread and
// ".jsonl" alone is one character too short and is refused.
bool IsRolloutOf(const std::string& name, const std::string& threadID) {
  const std::string prefix = "rollout-";
  const std::string suffix = "-" + threadID + ".jsonl";
  return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// sessions/*/*/*/rollout-*-<thread>.jsonl
std::vector<std::string> FindRollouts(const std::string& home, const std::string& threadID) {
  std::vector<std::string> found;
  const std::string sessions = session::JoinPath(home, "sessions");
  for (const auto& a : Entries(sessions)) {
    for (const auto& b : Entries(sessions + "/" + a)) {
      for (const auto& c : Entries(sessions + "/" + a + "/" + b)) {
        const std::string dir = sessions + "/" + a + "/" + b + "/" + c;
        for (const auto& name : Entries(dir)) {
          if (IsRolloutOf(name, threadID)) found.push_back(dir + "/" + name);
        }
      }
    }
  }
  return found;
}

// The value as JSON text, quotes included, so that a string and a nested object can be searched in
// the same way.
std::string RawText(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() ? JsonDump(*it) : "";
}

// The next JSON value of the file, one line at a time (blank lines skipped);
// false at the end of the file.
Result<bool> NextValue(std::istream& in, Json& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (TrimUnicodeSpaceView(line).empty()) continue;
    auto parsed = JsonParse(line);
    if (!parsed) return parsed.error();
    out = std::move(*parsed);
    return true;
  }
  if (in.bad()) return Error::New("read rollout: I/O error");
  return false;
}

bool IsRootCLIThread(const Json& meta, const std::string& threadID) {
  if (JsonText(meta, "type") != "session_meta") return false;
  const Json& payload = JsonMember(meta, "payload");
  std::string id = JsonText(payload, "id");
  if (id.empty()) id = JsonText(payload, "session_id");
  if (id != threadID || !JsonText(payload, "parent_thread_id").empty()) return false;
  // With its quotes, "cli" matches a whole string only, so "client" does not count. The word
  // subagent is searched without quotes, matches anywhere in either value, and is tested first so
  // that it wins over "cli" and "user".
  const std::string sources = ToLowerASCII(RawText(payload, "source") + RawText(payload, "thread_source"));
  if (sources.find("subagent") != std::string::npos) return false;
  return sources.find("\"cli\"") != std::string::npos || sources.find("\"user\"") != std::string::npos;
}

}  // namespace

Error ValidateCodexCompletion(const std::string& threadID, const std::string& turnID, TimePoint submittedAt,
                              const session::Session& record) {
  if (!session::IsUUID(threadID)) return Error::New("invalid thread identity");
  std::string home = TrimUnicodeSpace(record.LastAgentHome);
  if (home.empty()) home = session::DefaultCodexHome();
  const std::vector<std::string> rollouts = home.empty() ? std::vector<std::string>{} : FindRollouts(home, threadID);
  // No match and several matches are both refused, since nothing here could choose between two
  // files.
  if (rollouts.size() != 1) return Error::New("thread rollout unavailable or ambiguous");

  std::ifstream in(rollouts.front(), std::ios::binary);
  if (!in) return Error::New("open " + rollouts.front() + ": cannot open file");
  Json meta;
  auto first = NextValue(in, meta);
  if (!first) return first.error();
  if (!*first) return Error::New("EOF");
  if (!IsRootCLIThread(meta, threadID)) return Error::New("completion is not from a root CLI thread");

  std::string currentTurn;
  TimePoint startedAt = ZeroTime();
  for (;;) {
    Json rec;
    auto next = NextValue(in, rec);
    if (!next) return next.error();
    if (!*next) break;
    const std::string type = JsonText(rec, "type");
    const Json& payload = JsonMember(rec, "payload");
    const std::string turn = JsonText(payload, "turn_id");
    // A turn_context record that repeats the current turn is skipped, so it does not move the
    // start time forward; a task_started event always sets it anew.
    const bool started = (type == "event_msg" && JsonText(payload, "type") == "task_started") ||
                         (type == "turn_context" && !turn.empty() && turn != currentTurn);
    if (!started) continue;
    currentTurn = turn;
    auto at = ParseRFC3339(JsonText(rec, "timestamp"));
    // An unreadable timestamp leaves the zero time, which the test after the loop refuses.
    startedAt = at ? *at : ZeroTime();
  }
  // A start exactly at submittedAt still passes.
  if (currentTurn != turnID || IsZeroTime(startedAt) || startedAt < submittedAt) {
    return Error::New("completion does not belong to the current submitted turn");
  }
  return Error();
}

}  // namespace kivo::agent
