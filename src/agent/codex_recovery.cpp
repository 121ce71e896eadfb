/*
 * Prepares a stored Codex session so that it can be resumed from the default home.
 * PrepareCodexRecovery first adds the inline option, then, for a record kept in another home, lets
 * FindCodexRollout walk that home's sessions folder and MigrateCodexRollout link or copy the file
 * found. Only after that are the resume command and the home in the record changed. The walk
 * carries its choice in a WalkState, and an error anywhere in it ends the search.
 */
#include "agent/codex_recovery.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <vector>

#include "common/agent_kind.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/lexical_path.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "session/agent_launch.h"
#include "session/file_paths.h"
#include "session/shell_words.h"
#include "session/sys_error.h"

namespace kivo::agent {

namespace {

constexpr std::string_view kInlineOption = "--no-alt-screen";
constexpr std::string_view kRolloutPrefix = "rollout-";
constexpr std::string_view kRolloutSuffix = ".jsonl";

Error FileError(const std::string& op, const std::string& path, int err) {
  return session::SysError(op + " " + path, err);
}

// What a walk looks for and its best match so far. An empty wanted asks for the newest thread;
// best and bestTime mean something only once found is set.
struct WalkState {
  std::string wanted;
  bool found = false;
  CodexRollout best;
  struct timespec bestTime{};
};

// Nanoseconds decide only between equal seconds: 10 s + 5 ns is newer than 9 s + 900 ns.
bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The first JSON value of a rollout: its payload's session id and whether it
// is a sub-agent's thread.
Error ReadRolloutHead(const std::string& path, std::string* sessionID, bool* subagent) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileError("open", path, errno);
  auto parsed = JsonParseFirst(in);
  if (!parsed) return Error::New("decode " + path + ": " + parsed.error().message());
  const Json& first = *parsed;
  // A head without a usable payload is no error: the outputs stay as they were, so VisitRollout
  // keeps the id from the file name and takes the thread for a main one.
  if (!first.is_object()) return Error();
  auto payload = first.find("payload");
  if (payload == first.end() || !payload->is_object()) return Error();
  if (auto id = payload->find("session_id"); id != payload->end() && id->is_string()) {
    *sessionID = id->get<std::string>();
  }
  // The value may be a plain string or a nested object; searching its serialised, lower-cased text
  // finds the marker in either form, as a key or as a value.
  if (auto source = payload->find("thread_source"); source != payload->end()) {
    *subagent = ToLowerASCII(JsonDump(*source)).find("subagent") != std::string::npos;
  }
  return Error();
}

// Filters by name first, so that with a wanted id the files of other threads are not even opened.
Error VisitRollout(const std::string& path, const std::string& name, WalkState& st) {
  if (!name.starts_with(kRolloutPrefix) || !name.ends_with(kRolloutSuffix)) return Error();
  std::string id = CodexThreadIDFromRolloutName(name);
  if (id.empty() || (!st.wanted.empty() && id != st.wanted)) return Error();
  std::string sessionID;
  bool subagent = false;
  if (Error err = ReadRolloutHead(path, &sessionID, &subagent)) return err;
  // The id recorded inside the file takes precedence over the one in its name.
  if (!sessionID.empty()) id = sessionID;
  if (!session::IsUUID(id)) return Error();
  // With a wanted id, the recorded id must match as well, and a sub-agent's thread is accepted;
  // without one, sub-agents' threads are skipped.
  if (!st.wanted.empty() ? id != st.wanted : subagent) return Error();
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return FileError("stat", path, errno);
  // Only a strictly newer file replaces the best one, so among equal times the first visited
  // stays.
  if (!st.found || Newer(info.st_mtim, st.bestTime)) {
    st.found = true;
    st.best = CodexRollout{path, id};
    st.bestTime = info.st_mtim;
  }
  return Error();
}

// Every entry below dir in lexical order of names, as a directory walk
// visits them; symbolic links are not followed.
Error Walk(const std::string& dir, WalkState& st) {
  struct stat self{};
  if (lstat(dir.c_str(), &self) != 0) return FileError("lstat", dir, errno);
  // The names are read completely and the folder closed before descending, so open folders do not
  // pile up with the depth of the tree.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return FileError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the choice between equally old files repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = session::JoinPath(dir, name);
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0) return FileError("lstat", path, errno);
    if (S_ISDIR(info.st_mode)) {
      if (Error err = Walk(path, st)) return err;
      continue;
    }
    if (Error err = VisitRollout(path, name, st)) return err;
  }
  return Error();
}

// Fallback for when no hard link can be made. The whole file is read into memory before the target
// is created, so a read error leaves nothing behind.
Error CopyExclusive(const std::string& from, const std::string& to) {
  struct stat info{};
  if (stat(from.c_str(), &info) != 0) return FileError("stat", from, errno);
  auto data = ReadFile(from);
  if (!data) return data.error();
  // O_EXCL makes the creation fail when the target exists, so a conversation already there is
  // never overwritten.
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) {
    if (errno == EEXIST) return Error();  // someone else carried it over meanwhile
    return FileError("open", to, errno);
  }
  const std::string& bytes = *data;
  size_t off = 0;
  Error failed;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      // An interrupted write is repeated from the same offset; a short one continues after the
      // bytes already written.
      if (errno == EINTR) continue;
      failed = FileError("write", to, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a write error late, so it counts as a failure too, unless an earlier one is
  // already held.
  if (close(fd) != 0 && !failed) failed = FileError("close", to, errno);
  // No half-copied conversation is left for codex to read.
  if (failed) unlink(to.c_str());
  return failed;
}

}  // namespace

// Compares whole words, so a longer option that merely starts the same does not count, and a
// second call adds nothing.
std::string EnsureCodexInlineMode(const std::string& command) {
  if (command.empty()) return command;
  for (const std::string& w : session::ShellFields(command)) {
    if (w == kInlineOption) return command;
  }
  return command + " " + std::string(kInlineOption);
}

// A UUID in text form has 36 characters: 32 hex digits and 4 hyphens. The "rollout-" prefix is not
// checked here; VisitRollout does that.
std::string CodexThreadIDFromRolloutName(std::string_view name) {
  if (name.ends_with(kRolloutSuffix)) name.remove_suffix(kRolloutSuffix.size());
  if (name.size() < 36) return "";
  std::string_view tail = name.substr(name.size() - 36);
  return session::IsUUID(tail) ? std::string(tail) : "";
}

Result<CodexRollout> FindCodexRollout(const std::string& home, const std::string& threadID) {
  const std::string sessions = session::JoinPath(home, "sessions");
  WalkState st;
  st.wanted = threadID;
  if (Error err = Walk(sessions, st)) return err;
  // The folder was walked without error but held no match; a missing sessions folder has already
  // been reported by Walk.
  if (!st.found) {
    if (!threadID.empty()) return Error::New("Codex session " + threadID + " not found under " + sessions);
    return Error::New("no Codex session found under " + sessions);
  }
  return st.best;
}

Error MigrateCodexRollout(const std::string& legacyHome, const std::string& defaultHome,
                          const std::string& rolloutPath) {
  const std::string base = PathClean(session::JoinPath(legacyHome, "sessions"));
  const std::string rollout = PathClean(rolloutPath);
  // The closing slash keeps a sibling out: with base "/a/sessions", the path
  // "/a/sessions2/x.jsonl" is refused, while "/a/sessions/05/x.jsonl" leaves "05/x.jsonl" to be
  // placed below the new home.
  const std::string prefix = base == "/" ? base : base + "/";
  if (rollout == base || !rollout.starts_with(prefix)) {
    return Error::New("invalid legacy Codex rollout path " + rolloutPath);
  }
  const std::string rel = rollout.substr(prefix.size());
  if (rel.empty() || rel == ".." || rel.starts_with("../")) {
    return Error::New("invalid legacy Codex rollout path " + rolloutPath);
  }
  const std::string target = session::JoinPath(session::JoinPath(defaultHome, "sessions"), rel);
  struct stat info{};
  // lstat does not follow links, so even a dangling link at the target counts as existing and is
  // kept.
  if (lstat(target.c_str(), &info) == 0) return Error();
  if (errno != ENOENT) return FileError("lstat", target, errno);
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirectories(target.substr(0, slash), 0755)) return err;
  }
  // A link failure of whatever cause leads to the copy. If the target appeared since the check
  // above, CopyExclusive finds it and reports success.
  if (link(rollout.c_str(), target.c_str()) == 0) return Error();
  return CopyExclusive(rollout, target);
}

// Works on its own copy of the record, so an error return leaves the caller's untouched.
Result<session::Session> PrepareCodexRecovery(session::Session record, const std::string& defaultHome) {
  const AgentKind id = ParseAgentKind(ToLowerASCII(TrimUnicodeSpace(record.LastAgentID)));
  const bool codexKind = ParseAgentKind(TrimUnicodeSpace(record.LastAgentKind)) == AgentKind::Codex;
  // The id stays the configured agent's when another agent was typed by
  // hand: only a record that still runs Codex gets Codex's option.
  if ((id == AgentKind::Codex || id == AgentKind::ViruzCodex) && codexKind) {
    record.LastAgentStartCommand = EnsureCodexInlineMode(record.LastAgentStartCommand);
    record.LastAgentResumeCommand = EnsureCodexInlineMode(record.LastAgentResumeCommand);
  }
  // Without a resume command there is no conversation to carry over; the record goes back with at
  // most the inline option added.
  if (!codexKind || TrimUnicodeSpace(record.LastAgentResumeCommand).empty()) return record;
  if (TrimUnicodeSpace(defaultHome).empty()) return Error::New("cannot resolve default Codex home");
  const std::string recorded = TrimUnicodeSpace(record.LastAgentHome);
  // A blank home is taken as the default one and written out explicitly; nothing has to be moved.
  if (recorded.empty() || PathClean(recorded) == PathClean(defaultHome)) {
    record.LastAgentHome = defaultHome;
    return record;
  }
  // Empty when the command names no thread, which makes the search below pick the newest main
  // thread.
  const std::string thread = session::CodexResumeThreadID(record.LastAgentResumeCommand);
  auto rollout = FindCodexRollout(recorded, thread);
  if (!rollout) return rollout.error();
  if (Error err = MigrateCodexRollout(recorded, defaultHome, rollout->path)) return err;
  // The newest thread of the old home need not be the newest in the default home, so the command
  // is tied to the id that was found. If pinning fails, the migrated file stays, and a later
  // attempt accepts it as an existing target.
  if (thread.empty()) {
    session::PinnedCommand pinned = session::PinCodexResumeCommand(record.LastAgentResumeCommand, rollout->thread_id);
    if (!pinned.pinned) {
      return Error::New("cannot pin Codex recovery command " + QuoteText(record.LastAgentResumeCommand));
    }
    record.LastAgentResumeCommand = pinned.command;
  }
  // Switched last, when the rollout is already in place under the new home.
  record.LastAgentHome = defaultHome;
  return record;
}

}  // namespace kivo::agent
