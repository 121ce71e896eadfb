/*
 * Finds where the agent programs keep their configuration and fills a session's private Claude
 * home from the user's own. The default directories are worked out from the environment and the
 * user's home on each call, with nothing cached. EnsureClaudeSessionHome makes the folders first,
 * then picks a source home and passes each entry to LinkAgentHomeEntry, which tries a symbolic
 * link and falls back to copying a file. Entries already in the session's home are left alone, so
 * a later run fills only the gaps.
 */
#include "session/agent_homes.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/lexical_path.h"
#include "common/log.h"
#include "common/strings.h"
#include "session/file_paths.h"
#include "session/shell_words.h"

namespace kivo::session {

namespace {

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// Creates path and its missing parents, each new one with mode.
std::string SourceClaudeHome(const std::string& session_home) {
  // If CLAUDE_CONFIG_DIR names the session's own home, linking from it would point the home at
  // itself; the user's ".claude" is the source then.
  const char* env = std::getenv("CLAUDE_CONFIG_DIR");
  std::string dir = env != nullptr ? TrimUnicodeSpace(env) : "";
  if (!dir.empty() && PathClean(dir) != PathClean(session_home)) return dir;
  std::string home = UserHomeDir();
  return JoinPath(home.empty() ? "." : home, ".claude");
}

Error CopyFile(const std::string& from, const std::string& to) {
  auto data = ReadFile(from);
  if (!data) return data.error();
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", to, errno);
  const std::string& bytes = *data;
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take fewer bytes than asked: with 10 to write and 6 taken, off becomes 6 and the
    // next call writes the last 4.
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close can change errno, so the error of write is kept first.
      int e = errno;
      close(fd);
      return SysError("write", to, e);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return SysError("close", to, errno);
  return Error();
}

}  // namespace

Error LinkAgentHomeEntry(const std::string& source_home, const std::string& target_home,
                         const std::string& name) {
  const std::string source = JoinPath(source_home, name);
  struct stat st{};
  // stat follows links, so a source that is a dangling link counts as missing.
  if (stat(source.c_str(), &st) != 0) return Error();
  std::string target = JoinPath(target_home, name);
  struct stat tst{};
  // lstat does not follow links: a dangling link at the target still counts as present, where stat
  // would report ENOENT and symlink would then fail.
  if (lstat(target.c_str(), &tst) == 0) return Error();
  if (errno != ENOENT) return SysError("lstat", target, errno);
  if (symlink(source.c_str(), target.c_str()) == 0) return Error();
  // Only files are copied; a directory that cannot be linked is left out without an error.
  if (S_ISDIR(st.st_mode)) return Error();
  return CopyFile(source, target);
}

std::string KnownUserHome() {
  std::string home = TrimUnicodeSpace(UserHomeDir());
  return home == "." ? "" : home;
}

std::string DefaultClaudeConfigDir() {
  const char* env = std::getenv("CLAUDE_CONFIG_DIR");
  std::string dir = env != nullptr ? TrimUnicodeSpace(env) : "";
  if (!dir.empty()) return PathClean(dir);
  std::string home = KnownUserHome();
  return home.empty() ? "" : JoinPath(home, ".claude");
}

std::string DefaultCodexHome() {
  std::string home = KnownUserHome();
  return home.empty() ? "" : JoinPath(home, ".codex");
}

std::string DefaultTraeHome() {
  const char* env = std::getenv("TRAE_HOME");
  std::string dir = env != nullptr ? TrimUnicodeSpace(env) : "";
  if (!dir.empty()) return dir;
  std::string home = KnownUserHome();
  return home.empty() ? "" : JoinPath(home, ".trae");
}

bool CodexHomeIsLegacy(const std::string& home) {
  std::string h = TrimUnicodeSpace(home);
  std::string def = DefaultCodexHome();
  if (h.empty() || def.empty()) return false;
  // Both sides are cleaned, so two spellings of the same path do not make a home legacy.
  return PathClean(h) != PathClean(def);
}

Error EnsureClaudeSessionHome(const std::string& path) {
  if (TrimUnicodeSpace(path).empty()) return Error();
  if (auto err = MakeDirectories(JoinPath(path, "sessions"), 0700)) return err;
  if (auto err = MakeDirectories(JoinPath(path, "projects"), 0755)) return err;
  std::string source = SourceClaudeHome(path);
  static constexpr std::array<const char*, 9> kEntries = {
      ".claude.json", "settings.json", "settings.local.json", "plugins", "commands",
      "agents",       "hooks",         "skills",              "output-styles"};
  for (const char* name : kEntries) {
    // Claude Code keeps ".claude.json" beside its folder rather than in it
    // unless a configuration directory was chosen.
    std::string from = source;
    struct stat st{};
    if (std::string_view(name) == ".claude.json" && stat(JoinPath(source, name).c_str(), &st) != 0) {
      from = UserHomeDir();
    }
    // A failed entry does not stop the loop; the remaining ones are still tried.
    if (auto err = LinkAgentHomeEntry(from, path, name)) {
      log::Printf("claude home link skipped name={}: {}", name, err.message());
    }
  }
  return Error();
}

}  // namespace kivo::session
