#include "agent/launch_codex_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <toml++/toml.h>

#include "agent/notify_route.h"
#include "agent/notify_route_toml.h"
#include "common/atomic_file.h"
#include "session/file_paths.h"

namespace kivo::agent {

namespace {

const char* const kSharedDirs[] = {"sessions", "archived_sessions", "skills", "rules", "plugins", "vendor_imports"};
const char* const kLinkedEntries[] = {"sessions",  "archived_sessions", "skills",     "rules",
                                      "plugins",   "vendor_imports",    "agents",     "prompts",
                                      "auth.json", "AGENTS.md",         "AGENTS.override.md",
                                      "hooks.json", "models_cache.json"};

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

Error CopyFileContent(const std::string& from, const std::string& to) {
  auto data = ReadFile(from);
  if (!data) return data.error();
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", to, errno);
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return SysError("write", to, e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return SysError("close", to, errno);
  return Error();
}

}  // namespace

Error CheckEditedTOML(const std::string& content) {
  toml::table parsed;
  try {
    parsed = toml::parse(content);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << e.description();
    return Error::New("edited configuration is not valid TOML: " + why.str());
  }
  // A duplicate key is already a parse error, so one top-level notify at most
  // remains; the managed value must be a list of texts.
  if (const toml::node* notify = parsed.get("notify")) {
    const toml::array* list = notify->as_array();
    if (!list || (!list->empty() && !list->is_homogeneous(toml::node_type::string))) {
      return Error::New("edited configuration has an invalid top-level notify");
    }
  }
  return Error();
}

Error LinkCodexHomeEntry(const std::string& sourceHome, const std::string& targetHome, const std::string& name) {
  const std::string source = session::JoinPath(sourceHome, name);
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return Error();
  const std::string target = session::JoinPath(targetHome, name);
  struct stat tst{};
  if (::lstat(target.c_str(), &tst) == 0) return Error();
  if (errno != ENOENT) return SysError("lstat", target, errno);
  if (::symlink(source.c_str(), target.c_str()) == 0) return Error();
  if (S_ISDIR(st.st_mode)) return Error();
  return CopyFileContent(source, target);
}

Error PreparePrivateCodexHome(const std::string& codexHome, const std::string& privateHome,
                              const std::string& notifyJSON) {
  std::string content;
  auto read = ReadFile(session::JoinPath(codexHome, "config.toml"));
  if (read) {
    content = std::move(*read);
  } else if (!IsNotFound(read.error())) {
    return read.error();
  }
  auto notify = FindTopLevelNotify(content);
  if (!notify) return notify.error();
  if (notify->found) content.erase(notify->start, notify->end - notify->start);
  const std::string edited = "notify = " + notifyJSON + "\n" + content;
  if (Error err = CheckEditedTOML(edited)) return err;
  if (Error err = MakePrivateDirs(privateHome)) return err;
  if (Error err = WriteFileAtomic(session::JoinPath(privateHome, "config.toml"), edited, 0600)) return err;

  for (const char* dir : kSharedDirs) {
    if (Error err = MakePrivateDirs(session::JoinPath(codexHome, dir))) return err;
  }
  for (const char* name : kLinkedEntries) {
    if (Error err = LinkCodexHomeEntry(codexHome, privateHome, name)) return err;
  }

  const std::string shared = session::JoinPath(codexHome, "sessions");
  struct stat want{};
  if (::stat(shared.c_str(), &want) != 0) return SysError("stat", shared, errno);
  struct stat got{};
  const std::string mine = session::JoinPath(privateHome, "sessions");
  if (::stat(mine.c_str(), &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
    return Error::New("cannot share Codex history with " + privateHome);
  }
  return Error();
}

}  // namespace kivo::agent
