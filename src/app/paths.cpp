/*
 * Works out where one service instance keeps its files and creates those folders. A port picks the
 * instance folder under the data root, InstancePathsFor derives the rest from it with environment
 * overrides, and CreateInstanceDirs makes them on disk. EnterRuntimeDir stands apart, as it moves
 * the whole process into its directory. The instance's own data and session folders are kept at
 * mode 0700, while the log and database folders are requested with 0755.
 */
#include "app/paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/config.h"
#include "common/atomic_file.h"
#include "common/lexical_path.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

// An absolute b is appended rather than replacing a, as the two are glued as text before cleaning.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return PathClean(b);
  return PathClean(std::string(a) + "/" + std::string(b));
}

std::string FirstSet(const EnvLookup& env, const char* primary, const char* fallback) {
  // A value of spaces alone counts as unset and falls through to the fallback.
  std::string v = TrimUnicodeSpace(env(primary));
  if (!v.empty()) return v;
  return TrimUnicodeSpace(env(fallback));
}

bool IsPortNumber(const std::string& port) {
  // The limit of five digits also keeps stoi from throwing on overflow; 65535 passes, 65536 does
  // not.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(port) <= 65535;
}

Error Errno(const std::string& op, const std::string& path, int e) {
  return Error::New(op + " " + path + ": " + std::strerror(e));
}

Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Error::New(std::string("getwd: ") + std::strerror(errno));
  return std::string(buf);
}

// Our own session folders: created private, and narrowed when an older start made
// them with the wider default mode.
Error EnsureOwnPrivateDir(const std::string& dir) {
  if (Error e = MakePrivateDir(dir)) return e;
  struct stat st{};
  // Tests the group and other bits: 0755 & 0077 is 0055, so the folder is narrowed, while 0700
  // gives 0 and is left alone.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errno("chmod", dir, errno);
  }
  return Error();
}

}  // namespace

Error MakePrivateDir(const std::string& dir) { return MakeDirectories(dir, 0700); }

std::string RunDir(const std::string& data_root) { return Join(data_root, "run"); }

Error MakeRunDir(const std::string& data_root) { return EnsureOwnPrivateDir(RunDir(data_root)); }

std::string DefaultDataDir(const EnvLookup& env) {
  std::string root = FirstSet(env, "KIVO_HOME", "WENDLE_HOME");
  if (!root.empty()) return root;
  std::string home = env("HOME");
  if (home.empty()) return ".kivo";
  return Join(home, ".kivo");
}

std::string InstancePort(std::string_view option_port, const EnvLookup& env) {
  if (!option_port.empty()) return std::string(option_port);
  return TrimUnicodeSpace(env("PORT"));
}

std::string InstanceDataDir(const std::string& data_root, std::string_view port) {
  std::string p = TrimUnicodeSpace(port);
  // Port 9100, if not the default, under /srv/k gives /srv/k/instances/9100. Text that is not a
  // port, such as ../x, never becomes part of the path.
  if (p.empty() || p == kDefaultPort || !IsPortNumber(p)) return data_root;
  return Join(Join(data_root, "instances"), p);
}

Result<std::string> EnterRuntimeDir(const std::string& dir) {
  std::string abs = dir;
  // An empty dir ends up as the current directory, and the path is made absolute before chdir
  // changes what a relative one means.
  if (abs.empty() || abs[0] != '/') {
    auto cwd = WorkingDir();
    if (!cwd) return cwd.error();
    abs = Join(*cwd, dir);
  } else {
    abs = PathClean(abs);
  }
  if (Error e = MakeDirectories(abs, 0755)) {
    return Error::WithCause("无法创建 Kivo 固定运行目录 " + abs + ": " + e.message(), e);
  }
  if (::chdir(abs.c_str()) != 0) {
    Error e = Errno("chdir", abs, errno);
    return Error::WithCause("无法进入 Kivo 固定运行目录 " + abs + ": " + e.message(), e);
  }
  return abs;
}

std::string DefaultConfigDir(const EnvLookup& env) {
  std::string dir = FirstSet(env, "KIVO_CONFIG_DIR", "WENDLE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return Join(DefaultDataDir(env), "conf");
}

std::string DefaultConfigPath(const EnvLookup& env) { return Join(DefaultConfigDir(env), kConfigFileName); }

std::string ConfigPathFromDir(std::string_view dir, const EnvLookup& env) {
  std::string d = TrimUnicodeSpace(dir);
  if (!d.empty()) return Join(d, kConfigFileName);
  return DefaultConfigPath(env);
}

std::string ConfigPathForDataDir(std::string_view cli_dir, const std::string& instance_dir,
                                 const EnvLookup& env) {
  // A config folder named on the command line or in the environment wins whatever the instance;
  // otherwise the file sits in the instance's own conf folder.
  if (!TrimUnicodeSpace(cli_dir).empty() || !FirstSet(env, "KIVO_CONFIG_DIR", "WENDLE_CONFIG_DIR").empty()) {
    return ConfigPathFromDir(cli_dir, env);
  }
  return Join(Join(instance_dir, "conf"), kConfigFileName);
}

InstancePaths InstancePathsFor(const std::string& instance_dir, const EnvLookup& env) {
  auto override_or = [&](const char* var, const char* rel) {
    std::string v = env(var);
    // An override is taken as written, neither trimmed nor joined to instance_dir, so a relative
    // one follows the working directory.
    return v.empty() ? Join(instance_dir, rel) : v;
  };
  InstancePaths p;
  p.InstanceDir = instance_dir;
  p.DBPath = override_or("DRAVIK_DB", "kivo.db");
  p.UploadsDir = override_or("DRAVIK_UPLOADS_DIR", "data/uploads");
  p.SessionsDir = Join(instance_dir, "data/sessions");
  p.LogDir = override_or("DRAVIK_LOG_DIR", "log");
  p.LogFile = Join(p.LogDir, "kivo.log");
  p.FeishuLoginDir = Join(instance_dir, "feishu-login");
  p.BotsDir = Join(instance_dir, "bots");
  p.DeletedBotsDir = Join(instance_dir, "deleted-bots");
  return p;
}

Error CreateInstanceDirs(const InstancePaths& p) {
  // Results are collected so that one failure does not keep the later folders from being tried.
  std::vector<Error> errs;
  errs.push_back(MakeDirectories(PathDir(p.DBPath), 0755));
  const std::string data_dir = Join(p.InstanceDir, "data");
  errs.push_back(EnsureOwnPrivateDir(data_dir));
  // Decided by comparing text: an override that spells out the default path counts as our own
  // folder.
  if (p.UploadsDir == Join(data_dir, "uploads")) {
    errs.push_back(EnsureOwnPrivateDir(p.UploadsDir));
  } else {
    // A folder the user named keeps the mode it has; only a new one is made private.
    errs.push_back(MakePrivateDir(p.UploadsDir));
  }
  errs.push_back(EnsureOwnPrivateDir(p.SessionsDir));
  errs.push_back(MakeDirectories(p.LogDir, 0755));
  return Error::Join(std::move(errs));
}

std::vector<std::string> AtomicallyWrittenDirs(const InstancePaths& paths, const std::string& config_path,
                                               const std::string& data_root) {
  std::vector<std::string> dirs = {PathDir(config_path)};
  std::error_code ec;
  // If the config file is a symlink into another folder, that folder is listed too; a file that
  // does not exist yet sets ec and adds nothing.
  const std::filesystem::path resolved = std::filesystem::canonical(config_path, ec);
  if (!ec && resolved.parent_path().string() != dirs.front()) dirs.push_back(resolved.parent_path().string());
  dirs.push_back(RunDir(data_root));
  std::vector<std::string> sessions = {paths.SessionsDir};
  std::vector<std::string> bots;
  // A missing bots folder sets ec and leaves the list empty instead of throwing.
  for (std::filesystem::directory_iterator it(paths.BotsDir, ec), end; !ec && it != end; it.increment(ec)) {
    bots.push_back(Join(it->path().string(), "data/sessions"));
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(bots.begin(), bots.end());
  sessions.insert(sessions.end(), bots.begin(), bots.end());
  for (const std::string& dir : sessions) {
    dirs.push_back(dir);
    dirs.push_back(Join(dir, "notify-routes"));
  }
  return dirs;
}

}  // namespace kivo::app
