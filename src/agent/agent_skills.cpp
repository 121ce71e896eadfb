/*
 * Installs the compiled-in skill texts below the user's home, for two agent folder layouts.
 * EnsureAgentContextSkills builds the four target paths and hands them to WriteManagedAgentSkill,
 * which compares before it writes.
 */
#include "agent/agent_skills.h"

#include <sys/stat.h>

#include "common/atomic_file.h"
#include "common/lexical_path.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/file_paths.h"

namespace kivo::agent {

Result<bool> WriteManagedAgentSkill(const std::string& path, std::string_view text) {
  const std::string content = TrimUnicodeSpace(text) + "\n";
  mode_t mode = 0644;
  auto read = ReadFile(path);
  if (read) {
    // False tells the caller that the file was already current.
    if (*read == content) return false;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  } else if (!IsNotFound(read.error())) {
    // Only a missing file may be created; one that exists but cannot be read is left alone.
    return read.error();
  }
  if (Error err = MakeDirectories(PathDir(path), 0755)) return err;
  if (Error err = WriteFileAtomically(path, content, mode)) return err;
  return true;
}

Error EnsureAgentContextSkills() {
  const std::string home = session::KnownUserHome();
  if (home.empty()) return Error::New("cannot resolve user home for Agent skills");
  std::vector<Error> failures;
  for (const AgentSkill* skill : {&FeishuContextSkill(), &FeishuMentionSkill()}) {
    for (const char* root : {".agents", ".claude"}) {
      const std::string path =
          session::JoinPath(session::JoinPath(home, root, "skills"), std::string(skill->Name), "SKILL.md");
      auto written = WriteManagedAgentSkill(path, skill->Text);
      // One failed target does not stop the others; the error is collected and the loop goes on.
      if (!written) failures.push_back(Error::Wrap(path, written.error()));
    }
  }
  return Error::Join(std::move(failures));
}

}  // namespace kivo::agent
