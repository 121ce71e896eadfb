/*
 * Builds the private home in a fixed order: the new config.toml is composed and checked in memory,
 * then written, then the user's entries are linked in, and at last the sessions directory is
 * compared on both sides. A failure returns at once and leaves in place what was already created.
 */
#include "agent/launch_codex_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "agent/notify_route.h"
#include "agent/managed_notify.h"
#include "agent/toml_notify.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "session/agent_homes.h"
#include "session/file_paths.h"

namespace kivo::agent {

namespace {

// These are created in the user's home first, so that their links have a directory to point to;
// the other names in kLinkedEntries are not created here.
const char* const kSharedDirs[] = {"sessions", "archived_sessions", "skills", "rules", "plugins", "vendor_imports"};
const char* const kLinkedEntries[] = {"sessions",  "archived_sessions", "skills",     "rules",
                                      "plugins",   "vendor_imports",    "agents",     "prompts",
                                      "auth.json", "AGENTS.md",         "AGENTS.override.md",
                                      "hooks.json", "models_cache.json"};

}  // namespace

Error PreparePrivateCodexHome(const std::string& codexHome, const std::string& privateHome,
                              const std::vector<std::string>& notify) {
  std::string content;
  auto read = ReadFile(session::JoinPath(codexHome, "config.toml"));
  if (read) {
    // A missing config.toml counts as empty text; another read error stops before anything is
    // created.
    content = std::move(*read);
  } else if (!IsNotFound(read.error())) {
    return read.error();
  }
  auto existing = FindTopLevelNotify(content);
  if (!existing) return existing.error();
  if (existing->Found) content.erase(existing->Start, existing->End - existing->Start);
  Json list = Json::array();
  for (const auto& word : notify) list.push_back(word);
  const std::string configPath = session::JoinPath(privateHome, "config.toml");
  // The line goes first so that no table header in the user's text can claim the key.
  const std::string edited = "notify = " + JsonDump(list) + "\n" + content;
  if (Error err = CheckManagedNotifyTOML(configPath, edited, notify)) return err;
  if (Error err = MakeDirectories(privateHome, 0700)) return err;
  if (Error err = WriteFileAtomically(configPath, edited, 0600)) return err;

  for (const char* dir : kSharedDirs) {
    if (Error err = MakeDirectories(session::JoinPath(codexHome, dir), 0700)) return err;
  }
  for (const char* name : kLinkedEntries) {
    if (Error err = session::LinkAgentHomeEntry(codexHome, privateHome, name)) return err;
  }

  const std::string shared = session::JoinPath(codexHome, "sessions");
  struct stat want{};
  if (::stat(shared.c_str(), &want) != 0) return Error::New("stat " + shared + ": " + std::strerror(errno));
  struct stat got{};
  const std::string mine = session::JoinPath(privateHome, "sessions");
  // Both stat calls follow links, so a working link gives the same device and inode on both sides;
  // a separate directory that merely has the name does not, and is refused.
  if (::stat(mine.c_str(), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    return Error::New("cannot share Codex history with " + privateHome);
  }
  return Error();
}

}  // namespace kivo::agent
