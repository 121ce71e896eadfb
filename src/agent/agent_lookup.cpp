/*
 * Resolves an agent's program name to a path: the process's own search path answers first, and
 * only when that fails are the install folders probed one after another with stat.
 */
#include "agent/agent_lookup.h"

#include <cstdlib>
#include <sys/stat.h>

#include "common/process.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/file_paths.h"

namespace kivo::agent {

std::vector<std::string> AgentInstallDirs() {
  std::vector<std::string> dirs;
  const std::string home = session::KnownUserHome();
  if (!home.empty()) {
    for (const char* rel : {".viruz/global-install/bin", ".local/bin", ".node/bin", ".npm-global/bin", "bin"}) {
      dirs.push_back(session::JoinPath(home, rel));
    }
  }
  dirs.push_back("/opt/homebrew/bin");
  dirs.push_back("/usr/local/bin");
  return dirs;
}

Result<std::string> LookAgentExecutable(const std::string& name) {
  auto found = LookPath(name);
  if (found) return found;
  std::vector<std::string> dirs = AgentInstallDirs();
  const char* prefix = std::getenv("NPM_CONFIG_PREFIX");
  if (std::string p = prefix != nullptr ? TrimUnicodeSpace(prefix) : ""; !p.empty()) {
    dirs.push_back(session::JoinPath(p, "bin"));
  }
  for (const std::string& dir : dirs) {
    std::string candidate = session::JoinPath(dir, name);
    struct stat st{};
    // stat follows symbolic links, so a link to a program counts by its target, while a dangling
    // link fails here and the next folder is tried.
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0111) != 0) return candidate;
  }
  // The error kept from the first lookup.
  return found.error();
}

}  // namespace kivo::agent
