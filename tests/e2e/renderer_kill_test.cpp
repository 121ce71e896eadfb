// The headless renderer of the real executable when the service is killed with
// SIGKILL: the renderer dies with it, and the next start removes the profile
// folder it left.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(LarkServiceTest, AKilledServicesRendererDiesWithItAndTheNextStartRemovesItsProfile) {
  const fs::path tmp = fs::path(box_.root()) / "tmp";
  fs::create_directories(tmp);
  // A stand-in browser that says who it is and which profile it got.
  const std::string started = box_.root() + "/renderer-started";
  const std::string chrome = box_.root() + "/chrome";
  std::ofstream(chrome) << "#!/bin/sh\n"
                           "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
                           "echo \"$$ $p\" > '" << started << ".tmp'\nmv '" << started << ".tmp' '" << started << "'\n"
                           "exec sleep 60\n";
  fs::permissions(chrome, fs::perms::owner_all);
  AddEnv({{"CHROME_BIN", chrome}, {"TMPDIR", tmp.string()}});
  StartService();
  ASSERT_TRUE(fake_.SendBinary(ChatMessageFrame({"om_1", "oc_team", "group", "ou_dev", "echo hi"}).Bytes));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); })) << kivo_->Stderr();

  pid_t renderer = 0;
  std::string profile;
  std::istringstream(ReadText(started)) >> renderer >> profile;
  ASSERT_GT(renderer, 0);
  ASSERT_TRUE(fs::is_directory(profile)) << profile;
  EXPECT_EQ(fs::path(profile).parent_path(), tmp);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, renderer, 0));
  ASSERT_GE(pidfd, 0);

  ASSERT_TRUE(kivo_->Signal(SIGKILL));
  EXPECT_EQ(kivo_->Wait(), 128 + SIGKILL);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the renderer outlived the service";
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);  // what a failure leaves behind
  ::close(pidfd);
  EXPECT_TRUE(fs::is_directory(profile)) << "nobody was left to remove it";

  StartService();
  EXPECT_FALSE(fs::exists(profile)) << kivo_->Stderr();
}

}  // namespace
}  // namespace kivo::e2e
