/*
 * Checks how an instance's directories and files are worked out from variables, port and command
 * line, and how they are then created. The steps build on each other: a data root, an instance
 * directory chosen by port, the configuration path and layout below it, and finally the folders on
 * disk. Variables come through a lookup passed as an argument, so the tables of cases leave the
 * real environment alone. Working directory and umask belong to the whole process, so tests that
 * change them hold a guard that puts them back.
 */
#include "app/paths.h"

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/config_file.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::EnvMap;
using testing::FixedEnv;
using testing::ModeOf;
using testing::Spit;
using testing::TempDir;

// Values are trimmed first, and one that is blank after trimming counts as unset, so the next
// source is tried. Without any source the result is the relative ".kivo".
TEST(PathsTest, DataRootFromVariablesOrHome) {
  const struct {
    const char* name;
    EnvMap env;
    std::string want;
  } cases[] = {
      {"KIVO_HOME trimmed", {{"KIVO_HOME", " /data/kivo "}, {"WENDLE_HOME", "/w"}, {"HOME", "/h"}}, "/data/kivo"},
      {"blank KIVO_HOME falls to WENDLE_HOME", {{"KIVO_HOME", "   "}, {"WENDLE_HOME", " /w "}, {"HOME", "/h"}}, "/w"},
      {"then the home directory", {{"KIVO_HOME", " "}, {"WENDLE_HOME", "\t"}, {"HOME", "/home/u"}}, "/home/u/.kivo"},
      {"home with a final slash", {{"HOME", "/home/u/"}}, "/home/u/.kivo"},
      {"no home at all", {}, ".kivo"},
      {"a relative root is kept", {{"KIVO_HOME", "rel/root"}}, "rel/root"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DefaultDataDir(FixedEnv(tc.env)), tc.want) << tc.name;
  }
}

// Only a number of at most 65535, written in digits alone, selects a directory of its own; 8080
// and unusable values stay at the root. The digits are kept as text, so "08080" is not taken for
// 8080 and gets instances/08080.
TEST(PathsTest, PortSelectsTheInstanceDirectory) {
  const struct {
    const char* port;
    std::string want;
  } cases[] = {
      {"8080", "/root"},
      {"", "/root"},
      {"  ", "/root"},
      {"http", "/root"},
      {" 9090 ", "/root/instances/9090"},
      {"65535", "/root/instances/65535"},
      {"65536", "/root"},
      {"0", "/root/instances/0"},
      {"08080", "/root/instances/08080"},
      {"-1", "/root"},
      {"9090x", "/root"},
      {"123456", "/root"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(InstanceDataDir("/root", tc.port), tc.want) << "port=[" << tc.port << "]";
  }
}

TEST(PathsTest, InstancePortComesFromTheOptionOrPORT) {
  EXPECT_EQ(InstancePort("9191", FixedEnv({{"PORT", "7070"}})), "9191");
  EXPECT_EQ(InstancePort("", FixedEnv({{"PORT", " 7070 "}})), "7070");
  // An empty port is a valid answer here; InstanceDataDir maps it to the root.
  EXPECT_EQ(InstancePort("", FixedEnv({})), "");
}

TEST(PathsTest, ConfigurationFilePath) {
  const struct {
    const char* name;
    std::string cli_dir;
    EnvMap env;
    std::string want;
  } cases[] = {
      {"own file per instance", "", {{"KIVO_HOME", "/root"}}, "/root/instances/9090/conf/config.local.json"},
      {"KIVO_CONFIG_DIR shared", "", {{"KIVO_CONFIG_DIR", " /etc/kivo "}}, "/etc/kivo/config.local.json"},
      {"WENDLE_CONFIG_DIR as fallback", "", {{"KIVO_CONFIG_DIR", " "}, {"WENDLE_CONFIG_DIR", "/etc/w"}},
       "/etc/w/config.local.json"},
      {"command line wins", "/cli/conf", {{"KIVO_CONFIG_DIR", "/etc/kivo"}}, "/cli/conf/config.local.json"},
      {"command line alone", "/cli/conf", {}, "/cli/conf/config.local.json"},
      {"blank command line is none", "  ", {{"KIVO_HOME", "/root"}}, "/root/instances/9090/conf/config.local.json"},
      {"relative variable kept", "", {{"KIVO_CONFIG_DIR", "conf-shared"}}, "conf-shared/config.local.json"},
  };
  // The order is command line, KIVO_CONFIG_DIR, WENDLE_CONFIG_DIR, then conf below the given data
  // directory. KIVO_HOME has no say here, since the data directory is passed in.
  for (const auto& tc : cases) {
    EXPECT_EQ(ConfigPathForDataDir(tc.cli_dir, "/root/instances/9090", FixedEnv(tc.env)), tc.want) << tc.name;
  }
  EXPECT_EQ(DefaultConfigDir(FixedEnv({{"KIVO_HOME", "/root"}})), "/root/conf");
  EXPECT_EQ(ConfigPathFromDir("", FixedEnv({{"KIVO_HOME", "/root"}})), "/root/conf/config.local.json");
}

// Port 8080 lives in the root and 9090 below instances, yet both get the same file. Writing
// through one path and reading through the other shows that they really share it.
TEST(PathsTest, TwoInstancesShareAConfigDirectoryFromTheEnvironment) {
  TempDir dir;
  auto env = FixedEnv({{"KIVO_HOME", dir.path()}, {"KIVO_CONFIG_DIR", dir / "shared"}});
  const std::string a = ConfigPathForDataDir("", InstanceDataDir(dir.path(), "8080"), env);
  const std::string b = ConfigPathForDataDir("", InstanceDataDir(dir.path(), "9090"), env);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(EnsureConfigFile(a).ok());
  auto loaded = LoadConfig(b, FixedEnv({}));
  ASSERT_TRUE(loaded.ok());
  loaded->Effective.LarkDefaultSessionName = "shared";
  ASSERT_TRUE(WriteConfigFile(b, loaded->Effective).ok());
  auto again = LoadConfig(a, FixedEnv({}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Effective.LarkDefaultSessionName, "shared");
}

class WorkingDirGuard {
 public:
  // If the directory cannot be read, saved_ stays empty and the destructor changes nothing.
  WorkingDirGuard() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) saved_ = buf;
  }
  ~WorkingDirGuard() {
    if (!saved_.empty() && ::chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_;
  }

 private:
  std::string saved_;
};

std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(PathsTest, EnteringTheInstanceDirectory) {
  WorkingDirGuard guard;
  TempDir dir;
  // getcwd reports a path without symbolic links, so the expected paths must start from the
  // resolved one to compare equal.
  const std::string real = std::filesystem::canonical(dir.path()).string();

  // The doubled slash and the "." are cleaned away, and the missing directories are created on the
  // way.
  auto abs = EnterRuntimeDir(real + "/root//instances/./9090");
  ASSERT_TRUE(abs.ok()) << abs.error().message();
  EXPECT_EQ(*abs, real + "/root/instances/9090");
  EXPECT_EQ(Cwd(), *abs);

  // A relative directory is taken from the current working directory.
  auto rel = EnterRuntimeDir("../8081");
  ASSERT_TRUE(rel.ok()) << rel.error().message();
  EXPECT_EQ(*rel, real + "/root/instances/8081");
  EXPECT_EQ(Cwd(), *rel);
}

TEST(PathsTest, AnInstanceDirectoryThatIsAFileStopsTheStart) {
  WorkingDirGuard guard;
  TempDir dir;
  Spit(dir / "taken", "x");
  // The first target is itself a file; the second has a file where a parent directory is needed.
  for (const std::string& target : {dir / "taken", dir / "taken/instances/9090"}) {
    auto r = EnterRuntimeDir(target);
    ASSERT_FALSE(r.ok()) << target;
    // Only the fixed beginning with the target as given is compared, because the reason after it
    // comes from the system.
    const std::string prefix = "无法创建 Kivo 固定运行目录 " + target + ": ";
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << r.error().message();
  }
}

TEST(PathsTest, InstanceLayoutAndItsOverrides) {
  InstancePaths p = InstancePathsFor("/root/instances/9090", FixedEnv({}));
  EXPECT_EQ(p.DBPath, "/root/instances/9090/kivo.db");
  EXPECT_EQ(p.UploadsDir, "/root/instances/9090/data/uploads");
  EXPECT_EQ(p.SessionsDir, "/root/instances/9090/data/sessions");
  EXPECT_EQ(p.LogDir, "/root/instances/9090/log");
  EXPECT_EQ(p.LogFile, "/root/instances/9090/log/kivo.log");
  EXPECT_EQ(p.FeishuLoginDir, "/root/instances/9090/feishu-login");
  EXPECT_EQ(p.BotsDir, "/root/instances/9090/bots");
  EXPECT_EQ(p.DeletedBotsDir, "/root/instances/9090/deleted-bots");

  InstancePaths o = InstancePathsFor(
      "/root", FixedEnv({{"DRAVIK_DB", "/db/main.db"}, {"DRAVIK_UPLOADS_DIR", "/up"}, {"DRAVIK_LOG_DIR", "/var/log/k"}}));
  // The log file follows the moved log directory, while the sessions directory stays below the
  // root although the uploads were moved.
  EXPECT_EQ(o.DBPath, "/db/main.db");
  EXPECT_EQ(o.UploadsDir, "/up");
  EXPECT_EQ(o.LogDir, "/var/log/k");
  EXPECT_EQ(o.LogFile, "/var/log/k/kivo.log");
  EXPECT_EQ(o.SessionsDir, "/root/data/sessions");
}

class UmaskGuard {
 public:
  // umask can only be read by setting it, so the old value is what this call returns.
  explicit UmaskGuard(mode_t m) : saved_(::umask(m)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PathsTest, SessionFoldersArePrivate) {
  // A fixed mask makes the expected modes hold everywhere: 0777 without 022 gives 0755, while a
  // user's mask of 077 would give 0700 for the log folder.
  UmaskGuard umask(022);
  TempDir dir;
  // An older start left the session folders open to everyone on the machine.
  std::filesystem::create_directories(dir / "data/uploads");
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "data/uploads").c_str(), 0755), 0);

  // The existing 0755 folders have to be tightened to 0700; creating only what is missing would
  // leave them open.
  ASSERT_TRUE(CreateInstanceDirs(InstancePathsFor(dir.path(), FixedEnv({}))).ok());
  EXPECT_EQ(ModeOf(dir / "data"), 0700);
  EXPECT_EQ(ModeOf(dir / "data/uploads"), 0700);
  EXPECT_EQ(ModeOf(dir / "data/sessions"), 0700);
  EXPECT_EQ(ModeOf(dir / "log"), 0755);

  // Folders the owner named elsewhere: a new one is private, an existing one keeps its mode.
  std::filesystem::create_directories(dir / "mine/uploads");
  ASSERT_EQ(::chmod((dir / "mine/uploads").c_str(), 0750), 0);
  auto elsewhere = InstancePathsFor(dir / "second", FixedEnv({{"DRAVIK_UPLOADS_DIR", dir / "mine/uploads"},
                                                              {"DRAVIK_DB", dir / "db/x/kivo.db"}}));
  ASSERT_TRUE(CreateInstanceDirs(elsewhere).ok());
  EXPECT_EQ(ModeOf(dir / "mine/uploads"), 0750);
  // The database's missing parent folders are created too, with the ordinary mode.
  EXPECT_EQ(ModeOf(dir / "db/x"), 0755);
  EXPECT_EQ(ModeOf(dir / "second/data/sessions"), 0700);

  auto fresh = InstancePathsFor(dir / "third", FixedEnv({{"DRAVIK_UPLOADS_DIR", dir / "new/uploads"}}));
  ASSERT_TRUE(CreateInstanceDirs(fresh).ok());
  EXPECT_EQ(ModeOf(dir / "new/uploads"), 0700);
}

TEST(PathsTest, FolderCreationFailuresAreReported) {
  TempDir dir;
  // A plain file under the folder's name makes the creation fail whatever rights the user has,
  // even for root.
  Spit(dir / "log", "a file where the log folder belongs");
  Error e = CreateInstanceDirs(InstancePathsFor(dir.path(), FixedEnv({})));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find(dir / "log"), std::string::npos) << e.message();
  // The session folders exist with their private mode although the log folder failed, so an error
  // does not mean that nothing was created.
  EXPECT_EQ(ModeOf(dir / "data/sessions"), 0700);
}

}  // namespace
}  // namespace kivo::app
