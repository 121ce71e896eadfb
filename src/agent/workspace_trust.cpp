/*
 * Marks a session's folders as trusted in Claude's JSON configuration before the agent starts.
 * PrepareClaudeWorkspaceTrust serves a launch: it checks the agent kind, lets WorkspaceTrustPaths
 * collect the folder, its real path and git's two folders, and hands them to
 * EnsureClaudeWorkspaceTrust. That one reads the file into sorted maps, sets the flag in the entry
 * of each path and writes the whole document back. Content it refuses makes it return before the
 * write.
 */
#include "agent/workspace_trust.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>

#include "common/agent_kind.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/lexical_path.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "session/agent_launch.h"
#include "session/file_paths.h"

namespace kivo::agent {

namespace {

constexpr char kClaudeConfigName[] = ".claude.json";

std::string ResolvedPath(const std::string& abs) {
  char buf[PATH_MAX];
  // realpath fails for a path that does not exist; the empty result tells the caller to add
  // nothing.
  if (realpath(abs.c_str(), buf) == nullptr) return "";
  return buf;
}

// git's top level and common directory, in that order.
std::vector<std::string> GitPaths(const std::string& abs, std::chrono::milliseconds timeout) {
  ProcessOptions opts;
  opts.argv = {"git", "-C", abs, "rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir"};
  opts.timeout = timeout;
  auto run = RunProcess(opts);
  // Outside a repository git exits with a nonzero status, which is no error here: there is just
  // nothing to add.
  if (!run || run->timed_out || run->exit_code != 0) return {};
  std::vector<std::string> out;
  const std::string text = TrimUnicodeSpace(run->out);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string p = TrimUnicodeSpace(std::string_view(text).substr(start, end - start));
    // For a linked working tree at /w of a repository at /r, git prints /w and /r/.git, and the
    // second becomes /r. In a plain checkout both lines end up as /r.
    if (PathBase(p) == ".git") p = PathClean(p + "/..");
    out.push_back(std::move(p));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> WorkspaceTrustPaths(const std::string& dir, std::chrono::milliseconds gitTimeout) {
  if (TrimUnicodeSpace(dir).empty()) return {};
  const std::string abs = session::AbsPath(dir);
  if (abs.empty()) return {};
  std::vector<std::string> paths{abs};
  if (std::string resolved = ResolvedPath(abs); !resolved.empty() && resolved != abs) paths.push_back(resolved);
  for (std::string& p : GitPaths(abs, gitTimeout)) {
    // A relative line is dropped, and so is a path equal to abs or to the last one added, as when
    // both git lines name the same folder.
    if (!p.starts_with("/") || p == abs || p == paths.back()) continue;
    paths.push_back(std::move(p));
  }
  return paths;
}

Error EnsureClaudeWorkspaceTrust(const std::string& claudeHome, const std::vector<std::string>& paths) {
  if (paths.empty()) return Error();
  const std::string file = session::JoinPath(claudeHome, kClaudeConfigName);
  std::string content;
  if (auto read = ReadFile(file)) {
    content = std::move(*read);
  } else if (!IsNotFound(read.error())) {
    return read.error();
  }
  // Members are sorted on the way out: the file is written as Claude Code's
  // own JSON encoder would order it.
  std::map<std::string, Json> doc;
  // A missing, empty or blank file starts from an empty document.
  if (!TrimUnicodeSpace(content).empty()) {
    auto parsed = JsonParse(content);
    if (!parsed) return parsed.error();
    if (parsed->is_null()) return Error::New("invalid Claude configuration: null");
    if (!parsed->is_object()) return Error::New("invalid Claude configuration: not an object");
    for (auto& [k, v] : parsed->items()) doc[k] = v;
  }
  // A project given as null stays null unless it is trusted now.
  std::map<std::string, std::optional<std::map<std::string, Json>>> projects;
  // A projects member given as null counts as absent and is replaced by an object below.
  if (auto it = doc.find("projects"); it != doc.end() && !it->second.is_null()) {
    if (!it->second.is_object()) return Error::New("invalid Claude configuration: projects is not an object");
    for (auto& [path, project] : it->second.items()) {
      if (project.is_null()) {
        projects[path] = std::nullopt;
        continue;
      }
      if (!project.is_object()) return Error::New("invalid Claude configuration: project " + path + " is not an object");
      auto& members = projects[path].emplace();
      for (auto& [k, v] : project.items()) members[k] = v;
    }
  }
  for (const std::string& p : paths) {
    // operator[] adds an entry for an unknown path. An unknown or null project becomes an object
    // holding just the flag, while an existing one keeps its other members; a path listed twice
    // changes nothing more.
    auto& project = projects[p];
    if (!project) project.emplace();
    (*project)["hasTrustDialogAccepted"] = true;
  }

  Json projectsJson = Json::object();
  for (auto& [path, members] : projects) {
    if (!members) {
      projectsJson[path] = nullptr;
      continue;
    }
    Json project = Json::object();
    for (auto& [k, v] : *members) project[k] = v;
    projectsJson[path] = std::move(project);
  }
  doc["projects"] = std::move(projectsJson);
  Json out = Json::object();
  for (auto& [k, v] : doc) out[k] = std::move(v);
  return WriteFileAtomically(file, JsonDumpIndented(out) + "\n", 0600);
}

void PrepareClaudeWorkspaceTrust(const session::Session& record, const std::string& command,
                                 const std::string& claudeHome) {
  if (ParseAgentKind(session::AgentKindForCommand(command, record.LastAgentKind)) != AgentKind::Claude) return;
  if (TrimUnicodeSpace(claudeHome).empty()) return;
  const std::vector<std::string> paths = WorkspaceTrustPaths(record.LastCWD);
  // An empty list of paths, as for a blank LastCWD, is a success without a write.
  if (Error err = EnsureClaudeWorkspaceTrust(claudeHome, paths)) {
    log::Printf("workspace trust setup failed session={}: {}", record.ID, err.message());
  }
}

}  // namespace kivo::agent
