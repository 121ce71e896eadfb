#pragma once
// Where an instance keeps its files. All instances share one data root; the instance
// of port 8080 lives in the data root itself, every other port in instances/<port>.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "app/env_bool.h"
#include "common/error.h"

namespace kivo::app {

// KIVO_HOME, else WENDLE_HOME (each trimmed, when not empty), else .kivo in the home
// directory, else .kivo relative to the working directory.
std::string DefaultDataDir(const EnvLookup& env = ProcessEnv);

// The port that selects the instance: the command-line value when given, else PORT
// trimmed. The port in the configuration file never does.
std::string InstancePort(std::string_view option_port, const EnvLookup& env = ProcessEnv);

// The data root for an empty port, "8080" or anything but a decimal 0..65535 (after
// trimming); otherwise instances/<port> with the trimmed text as given.
std::string InstanceDataDir(const std::string& data_root, std::string_view port);

// Makes dir absolute, creates it (mode 0755) and makes it the working directory.
Result<std::string> EnterRuntimeDir(const std::string& dir);

// The configuration directory without a command-line value: KIVO_CONFIG_DIR, else
// WENDLE_CONFIG_DIR (trimmed), else conf in the data root.
std::string DefaultConfigDir(const EnvLookup& env = ProcessEnv);
std::string DefaultConfigPath(const EnvLookup& env = ProcessEnv);
// config.local.json in dir when it is not blank, else DefaultConfigPath.
std::string ConfigPathFromDir(std::string_view dir, const EnvLookup& env = ProcessEnv);
// A directory from the command line or a variable is shared by every instance that
// sees it; without one each instance has conf/config.local.json of its own.
std::string ConfigPathForDataDir(std::string_view cli_dir, const std::string& instance_dir,
                                 const EnvLookup& env = ProcessEnv);

// The files of one instance, DRAVIK_DB, DRAVIK_UPLOADS_DIR and DRAVIK_LOG_DIR applied.
struct InstancePaths {
  std::string InstanceDir;
  std::string DBPath;          // kivo.db
  std::string UploadsDir;      // data/uploads: one folder per session
  std::string SessionsDir;     // data/sessions: the sessions' recovery base
  std::string LogDir;          // log
  std::string LogFile;         // kivo.log in LogDir
  std::string FeishuLoginDir;  // feishu-login: the developer console's browser profile
  std::string BotsDir;         // bots/<bot id>/ for every further bot
  std::string DeletedBotsDir;  // deleted-bots: backups of deleted bots
};
InstancePaths InstancePathsFor(const std::string& instance_dir, const EnvLookup& env = ProcessEnv);

// Creates the folders the start needs: the database's folder and the log folder with
// mode 0755, the folders holding session files with 0700 (tightened when the instance
// made them earlier with wider modes). Failures are joined; the start may ignore them
// because the step that needs a folder fails on its own.
Error CreateInstanceDirs(const InstancePaths& paths);

// The folders into which the instance writes its files through the atomic
// writers (common/atomic_file.h), where a write cut short leaves its
// temporary copy: the configuration file's folder (and its link target's),
// the run folder of the data root (instance records with their tokens), and
// the session files folder of the main bot and of every bot folder under
// bots/ (card-state files) with its notify-routes (route files with tokens).
std::vector<std::string> AtomicallyWrittenDirs(const InstancePaths& paths, const std::string& config_path,
                                               const std::string& data_root);

// Creates dir (missing parents included) for files only this user may read: 0700.
Error MakePrivateDir(const std::string& dir);

// The data root's run folder (instance records with their control tokens, the
// autostart manifest): made 0700, tightened when an earlier start made it wider.
std::string RunDir(const std::string& data_root);
Error MakeRunDir(const std::string& data_root);

}  // namespace kivo::app
