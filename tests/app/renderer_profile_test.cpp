#include "app/renderer_profile.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::TempDir;

// A process whose command line names a profile folder, as a browser's does.
class ProcessNaming {
 public:
  explicit ProcessNaming(const std::string& profile) {
    std::vector<std::string> args = {"/bin/sh", "-c", "sleep 30; :", "sh", "--user-data-dir=" + profile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    // A group of its own, so that its sleep goes with it, and no output of
    // ours: a child left holding the suite's output would keep the test
    // runner waiting for its end.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~ProcessNaming() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(RendererProfile, AtStartOnlyFoldersNoLiveOwnerHoldsAreRemoved) {
  TempDir tmp;
  kivo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  namespace fs = std::filesystem;
  const fs::path base = tmp.path();

  // The profile of a renderer this very service runs.
  auto live = RendererProfile::Create();
  ASSERT_TRUE(live.ok()) << live.error().message();
  ASSERT_EQ(fs::path((*live)->Path()).parent_path(), base);
  // What killed services left: one with a browser's files in it, one empty.
  const fs::path leftFull = base / "kivo-headless-Ab3xZ9";
  fs::create_directories(leftFull / "Default" / "Cache");
  testing::Spit(leftFull / "Default" / "Cache" / "data_0", "cached");
  const fs::path leftEmpty = base / "kivo-headless-q0q0q0";
  fs::create_directories(leftEmpty);
  // A browser an older service left running still uses its folder.
  const fs::path running = base / "kivo-headless-Run123";
  fs::create_directories(running);
  ProcessNaming browser(running.string());
  ASSERT_TRUE(browser.ok());
  // Not named as ours: another program's, or not a folder.
  const std::vector<fs::path> foreign = {base / "kivo-headless-toolong7", base / "kivo-headless-ab",
                                         base / "kivo-headless-a.b_c-", base / "other-program"};
  for (const auto& p : foreign) fs::create_directories(p);
  const fs::path file = base / "kivo-headless-File01";
  testing::Spit(file, "not a folder");
  // The browser's command line is readable once it runs.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (std::find_if(fs::directory_iterator("/proc"), fs::directory_iterator(), [&](const fs::directory_entry& e) {
            auto cmd = ReadFile(e.path().string() + "/cmdline");
            return cmd && cmd->find("--user-data-dir=" + running.string()) != std::string::npos;
          }) != fs::directory_iterator()) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }());

  RemoveStaleRendererProfiles();

  EXPECT_FALSE(fs::exists(leftFull));
  EXPECT_FALSE(fs::exists(leftEmpty));
  EXPECT_TRUE(fs::is_directory((*live)->Path())) << "its owner still holds it";
  EXPECT_TRUE(fs::is_directory(running)) << "a live process names it";
  for (const auto& p : foreign) EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_TRUE(fs::exists(file));

  // Once its owner lets go, the folder goes with it.
  const std::string livePath = (*live)->Path();
  live->reset();
  EXPECT_FALSE(fs::exists(livePath));
}

}  // namespace
}  // namespace kivo::app
