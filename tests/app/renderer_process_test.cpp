// A renderer's standard error belongs in the service's log file and its
// standard output nowhere: the terminal the service was started in keeps only
// the service's own lines, and the log is not crowded with a browser's chatter.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/renderer_process.h"
#include "app/test_support.h"
#include "common/log.h"

namespace kivo::app {
namespace {

using testing::Slurp;
using testing::TempDir;

// Points one of this process's standard descriptors at a file while it lives.
class RedirectedDescriptor {
 public:
  RedirectedDescriptor(int fd, const std::string& path) : fd_(fd), saved_(::dup(fd)) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) {
      ::dup2(file, fd_);
      ::close(file);
    }
  }
  ~RedirectedDescriptor() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    }
  }
  RedirectedDescriptor(const RedirectedDescriptor&) = delete;
  RedirectedDescriptor& operator=(const RedirectedDescriptor&) = delete;

 private:
  const int fd_;
  const int saved_;
};

TEST(RendererProcess, ItsErrorGoesToTheLogFileItsOutputNowhere) {
  TempDir dir;
  const std::string script = dir / "chatty-renderer";
  testing::Spit(script,
                "#!/bin/sh\n"
                "echo 'renderer says on its output'\n"
                "echo 'renderer complains on its error' >&2\n"
                "printf 'last words without a newline' >&2\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_FALSE(log::OpenFile(dir / "kivo.log"));

  Error ended;
  std::string start_error;
  {
    std::fflush(stdout);
    std::fflush(stderr);
    RedirectedDescriptor out(STDOUT_FILENO, dir / "terminal.out");
    RedirectedDescriptor err(STDERR_FILENO, dir / "terminal.err");
    auto started = RendererProcess::Start(script, {});
    if (started) {
      ended = (*started)->Wait();
    } else {
      start_error = started.error().message();
    }
  }
  log::CloseFile();
  ASSERT_EQ(start_error, "");
  EXPECT_FALSE(ended) << ended.message();

  const std::string logged = Slurp(dir / "kivo.log");
  for (const char* line : {"renderer complains on its error", "last words without a newline"}) {
    EXPECT_NE(logged.find(std::string(" ") + line + "\n"), std::string::npos) << logged;
  }
  EXPECT_EQ(logged.find("renderer says on its output"), std::string::npos) << logged;
  EXPECT_EQ(Slurp(dir / "terminal.out"), "");
  EXPECT_EQ(Slurp(dir / "terminal.err"), "");
}

}  // namespace
}  // namespace kivo::app
