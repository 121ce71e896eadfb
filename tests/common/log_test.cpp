#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/temp_dir.h"

namespace kivo {
namespace {

// Capture is process-wide: each test switches it on and off itself.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetCaptureForTesting(true); }
  void TearDown() override {
    log::SetCaptureForTesting(false);
    log::CloseFile();
  }
};

TEST_F(LogTest, LinesCarryLocalTimePrefixAndOneNewline) {
  log::Line("hello");
  log::Line("already ended\n");
  log::Printf("port {} bot {}", 8080, "default");
  std::string got = log::TakeCapturedForTesting();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(got.begin(), got.end(), line), end; it != end; ++it) {
    texts.push_back((*it)[1]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "already ended", "port 8080 bot default"}));
  EXPECT_EQ(log::TakeCapturedForTesting(), "");
}

TEST_F(LogTest, FileIsAppendedWithMode0644) {
  testing::TempDir tmp;
  std::string path = tmp / "kivo.log";
  ASSERT_TRUE(WriteFileAtomic(path, "earlier\n", 0644).ok());
  ASSERT_TRUE(log::OpenFile(path).ok());
  log::Line("first");
  log::CloseFile();
  log::Line("not in file");
  ASSERT_TRUE(log::OpenFile(path).ok());
  log::Line("second");
  log::CloseFile();
  std::string content = ReadFile(path).value_or("");
  EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
  EXPECT_NE(content.find(" first\n"), std::string::npos);
  EXPECT_NE(content.find(" second\n"), std::string::npos);
  EXPECT_EQ(content.find("not in file"), std::string::npos);

  std::string fresh = tmp / "new.log";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(log::OpenFile(fresh).ok());
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, OpenFailureIsReported) {
  Error e = log::OpenFile("/nonexistent-dir-for-kivo/kivo.log");
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("/nonexistent-dir-for-kivo/kivo.log"), std::string::npos);
  log::Line("still logs");
  EXPECT_NE(log::TakeCapturedForTesting().find("still logs"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log::Printf("thread-{}-line-{}-end", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string got = log::TakeCapturedForTesting();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread-\d+-line-\d+-end\n)");
  size_t whole = 0;
  for (std::sregex_iterator it(got.begin(), got.end(), line), end; it != end; ++it) ++whole;
  EXPECT_EQ(whole, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kivo
