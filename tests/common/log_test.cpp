/*
 * Drives the process-wide log through its two outputs, the capture buffer that tests read back and
 * the log file, and checks that both hold whole, time-stamped lines. Text from outside has its
 * control characters written out, so one call makes one line. The rotation tests write numbered
 * lines, close the file, then read the directory back oldest file first; gaps, repeats or a wrong
 * order show up in the joined numbers. The fixture switches capture on before a test and closes
 * the file after it, because this state outlives a single test.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/rotating_log_file.h"
#include "common/temp_dir.h"

namespace kivo {
namespace {

// Capture is process-wide: each test switches it on and off itself.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetCaptureForTesting(true); }
  // Runs also when a failed ASSERT has left the test early, so a log file that the test did not
  // get to close is closed here and does not stay open into the next test.
  void TearDown() override {
    log::SetCaptureForTesting(false);
    log::CloseFile();
  }
};

TEST_F(LogTest, LinesCarryLocalTimePrefixAndOneNewline) {
  log::Line("hello");
  // The line end that the text brings along counts as the line's own, so no second one is added.
  log::Line("already ended\n");
  log::Printf("port {} bot {}", 8080, "default");
  std::string got = log::TakeCapturedForTesting();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(got.begin(), got.end(), line), end; it != end; ++it) {
    texts.push_back((*it)[1]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "already ended", "port 8080 bot default"}));
  // Taking the captured text also empties the buffer, so a second take finds nothing.
  EXPECT_EQ(log::TakeCapturedForTesting(), "");
}

// Carriage return, line feed and tab get their short escapes; the other control characters become
// \x and two hex digits, so a vertical tab is written \x0b. UTF-8 text passes unchanged since its
// bytes lie above DEL. EscapeControls is called directly, so the capture fixture is not needed.
TEST(LogEscape, ControlCharactersAreWrittenOutAndTheRestStaysAsItIs) {
  struct Case {
    // These are std::string and not const char* because one input holds a NUL; it is built with
    // its length, 5, or it would end at "nul".
    std::string in, out;
  } cases[] = {
      {"om_123", "om_123"},
      {"", ""},
      {"om_1\r\n2006/01/02 15:04:05 forged", "om_1\\r\\n2006/01/02 15:04:05 forged"},
      {"a\tb", "a\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x7f\x01\x1f\v\f\b", "\\x7f\\x01\\x1f\\x0b\\x0c\\x08"},
      {"群聊 “测试” ~", "群聊 “测试” ~"},
      {"C:\\path \\n stays", "C:\\path \\n stays"},  // a backslash is no control character
      {"\xff\x80 bytes", "\xff\x80 bytes"},          // nor is a byte above DEL
  };
  for (const Case& c : cases) EXPECT_EQ(log::EscapeControls(c.in), c.out) << c.in;
}

// The lines of a log text, each with its time stamp taken off; a line
// without one is kept whole and marked.
std::vector<std::string> LogTexts(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> texts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The mark keeps the tail of a broken line in the result, where it makes the comparison with
    // the wanted texts fail.
    texts.push_back(std::regex_search(line, m, stamp) ? m.suffix().str() : "NO TIME STAMP: " + line);
  }
  return texts;
}

TEST_F(LogTest, AValueFromOutsideStaysOnItsLineInTheFileAndTheCapture) {
  testing::TempDir tmp;
  ASSERT_TRUE(log::OpenFile(tmp / "kivo.log").ok());
  // The value imitates a line of its own, time stamp included. Written raw it would give three
  // entries: the start of the message, "forged" with its stamp taken off, and " to s1" marked as
  // having no stamp. Escaped, it stays one entry.
  log::Printf("lark message intake routed message {} to {}", "om_1\r\n2006/01/02 15:04:05 forged\n", "s1");
  // The joined error's message has a line feed between its two parts, and that is escaped like one
  // in any other argument.
  log::Printf("bot delete cleanup id={}: {}", "bot-a", Error::Join({Error::New("first"), Error::New("second")}).message());
  log::FileLine("renderer said\r");
  // Only the line feed that ends the text is taken as the line end. The carriage return that ends
  // the text before it is escaped, and so is the line feed inside the routed message.
  log::Line("ends with its line end\n");
  log::CloseFile();
  const std::vector<std::string> want = {
      "lark message intake routed message om_1\\r\\n2006/01/02 15:04:05 forged\\n to s1",
      "bot delete cleanup id=bot-a: first\\nsecond",
      "renderer said\\r",
      "ends with its line end",
  };
  EXPECT_EQ(LogTexts(ReadFile(tmp / "kivo.log").value_or("")), want);
  EXPECT_EQ(LogTexts(log::TakeCapturedForTesting()), want);
}

TEST_F(LogTest, FileIsAppendedWithMode0644) {
  testing::TempDir tmp;
  std::string path = tmp / "kivo.log";
  ASSERT_TRUE(WriteFileAtomic(path, "earlier\n", 0644).ok());
  ASSERT_TRUE(log::OpenFile(path).ok());
  log::Line("first");
  log::CloseFile();
  // With the file closed, logging still works but must leave the file alone; the check for this
  // text below relies on the close having taken effect.
  log::Line("not in file");
  ASSERT_TRUE(log::OpenFile(path).ok());
  log::Line("second");
  log::CloseFile();
  std::string content = ReadFile(path).value_or("");
  // rfind with position 0 can match only at the start, so this asks whether the earlier text is
  // still in front, neither truncated nor overwritten.
  EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
  // The blank before the word is the one that ends the time stamp, so the match shows that the
  // text follows a stamp directly.
  EXPECT_NE(content.find(" first\n"), std::string::npos);
  EXPECT_NE(content.find(" second\n"), std::string::npos);
  EXPECT_EQ(content.find("not in file"), std::string::npos);

  std::string fresh = tmp / "new.log";
  // The umask takes bits away from the mode of a new file: under 077, a request for 0644 would end
  // up as 0600. Setting 022 makes the result independent of the environment the tests run in.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(log::OpenFile(fresh).ok());
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LogTest, OpenFailureIsReported) {
  // The parent directory does not exist, so the open fails; the error has to name the path.
  // Logging then goes on without a file.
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
  // A line with another thread's text inside it does not match the pattern, so torn lines bring
  // the count below 8 * 200 = 1600.
  EXPECT_EQ(whole, static_cast<size_t>(kThreads * kLines));
}


// The files of a rotated log, oldest first, and what each one holds.
struct LogFiles {
  // The two vectors run in parallel: contents[i] is the text of the file names[i].
  std::vector<std::string> names;
  std::vector<std::string> contents;
};

LogFiles ReadLogFiles(const std::string& dir) {
  // Ordered by number, highest first, because a higher suffix means an older file; the live
  // kivo.log counts as 0 and comes last. Ordering by name would put kivo.log.10 next to
  // kivo.log.1.
  std::map<int, std::string, std::greater<>> byGeneration;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "kivo.log") {
      byGeneration[0] = name;
    } else if (name.rfind("kivo.log.", 0) == 0) {
      // 9 is the length of "kivo.log.", so only the generation number is parsed.
      byGeneration[std::stoi(name.substr(9))] = name;
    } else {
      ADD_FAILURE() << "unexpected file " << name;
    }
  }
  LogFiles out;
  for (const auto& [generation, name] : byGeneration) {
    out.names.push_back(name);
    out.contents.push_back(ReadFile(dir + "/" + name).value_or("<unreadable>"));
  }
  return out;
}

// The numbers n of the lines whose text starts "<tag>-<n>-", in order.
std::vector<int> LineNumbers(const std::string& content, const std::string& tag = "line") {
  std::vector<int> out;
  // The mark starts with the blank after the 19 characters of date and time, and ends with a dash
  // so that tag "t1" does not match a line of "t10".
  const std::string mark = " " + tag + "-";
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // After the "2006/01/02 15:04:05" prefix.
    if (content.compare(start + 19, mark.size(), mark) == 0) {
      // atoi stops at the dash after the number: " line-12-xxx" gives 12.
      out.push_back(std::atoi(content.c_str() + start + 19 + mark.size()));
    }
    start = end + 1;
  }
  return out;
}

TEST_F(LogTest, FileRotatesBySizeKeepingFiveFilesAndEveryLineOnce) {
  testing::TempDir tmp;
  const std::string path = tmp / "kivo.log";
  constexpr int64_t kMax = 4096;
  // Lines of about 100 bytes: some 40 to a file, 1,000 fill 25 files.
  constexpr int kLines = 1000;
  // The 5 counts the live file too, so at most kivo.log and four numbered files remain.
  ASSERT_TRUE(log::OpenFile(path, {kMax, 5}).ok());
  for (int i = 0; i < kLines; ++i) log::Printf("line-{}-{}", i, std::string(70, 'x'));
  log::CloseFile();

  const LogFiles files = ReadLogFiles(tmp.path());
  EXPECT_EQ(files.names, (std::vector<std::string>{"kivo.log.4", "kivo.log.3", "kivo.log.2",
                                                    "kivo.log.1", "kivo.log"}));
  std::vector<int> kept;
  for (size_t f = 0; f < files.contents.size(); ++f) {
    // The limit is checked before a line is written: a line that would pass it goes whole into the
    // next file, and no file ends up larger than kMax.
    EXPECT_LE(files.contents[f].size(), static_cast<size_t>(kMax)) << files.names[f];
    // Only whole lines: each file ends where a line does.
    EXPECT_EQ(files.contents[f].back(), '\n') << files.names[f];
    const std::vector<int> numbers = LineNumbers(files.contents[f]);
    EXPECT_FALSE(numbers.empty()) << files.names[f];
    // Full files hold as many lines as fit.
    if (f + 1 < files.contents.size()) {
      // A line here takes at most 100 bytes: 20 for the stamp and its blank, 9 for "line-999-", 70
      // for the filler and 1 for the line end. A file of 3976 bytes or less would have had room
      // for another and fails this check.
      EXPECT_GT(files.contents[f].size() + 120, static_cast<size_t>(kMax)) << files.names[f];
    }
    kept.insert(kept.end(), numbers.begin(), numbers.end());
  }
  // The newest lines, each once and in order, up to the last one written;
  // the oldest files are gone.
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), kLines - 1);
  EXPECT_GT(kept.front(), 0);
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "at " << i;
}

TEST_F(LogTest, RotationUnderConcurrentWritersLosesAndRepeatsNoLine) {
  testing::TempDir tmp;
  const std::string path = tmp / "kivo.log";
  // What was there before counts towards the first file's size.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(3000, 'e') + "\n", 0644).ok());
  // A line takes at most 32 bytes, so the 2400 lines need under 77 KB, about ten files of 8192
  // bytes. That forces several rotations while the threads write, yet stays far below the 200
  // files allowed.
  constexpr int kThreads = 8, kLines = 300;
  // Room for every line, so that each one can be found.
  ASSERT_TRUE(log::OpenFile(path, {8192, 200}).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log::Printf("t{}-{}-xxxx", t, i);
    });
  }
  for (auto& th : threads) th.join();
  log::CloseFile();

  const LogFiles files = ReadLogFiles(tmp.path());
  ASSERT_GT(files.names.size(), 2u);
  // The oldest file left must still be the one that was there at the start; had any file been
  // dropped, its text would be missing.
  EXPECT_EQ(files.contents.front().rfind(std::string(3000, 'e') + "\n", 0), 0u);
  std::vector<std::vector<int>> seen(kThreads);
  for (size_t f = 0; f < files.contents.size(); ++f) {
    EXPECT_LE(files.contents[f].size(), 8192u) << files.names[f];
    for (int t = 0; t < kThreads; ++t) {
      // Threads may interleave in any way, so order is only defined within one thread and the
      // numbers are collected per thread.
      for (int n : LineNumbers(files.contents[f], "t" + std::to_string(t))) seen[t].push_back(n);
    }
  }
  std::vector<int> all(kLines);
  for (int i = 0; i < kLines; ++i) all[i] = i;
  // Comparing with the full sequence 0 to 299 catches a lost, a repeated and a misplaced line
  // alike.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], all) << "thread " << t;
}

TEST_F(LogTest, ServiceLogFileRotatesPastTenMiB) {
  testing::TempDir tmp;
  const std::string path = tmp / "kivo.log";
  // No limits are passed, so this exercises the default ones.
  ASSERT_TRUE(log::OpenFile(path).ok());
  const std::string filler(1000, 'x');
  constexpr int kLines = 11 * 1024;  // about 11 MiB
  for (int i = 0; i < kLines; ++i) log::Printf("line-{}-{}", i, filler);
  log::CloseFile();
  (void)log::TakeCapturedForTesting();

  const LogFiles files = ReadLogFiles(tmp.path());
  ASSERT_EQ(files.names, (std::vector<std::string>{"kivo.log.1", "kivo.log"}));
  EXPECT_LE(files.contents[0].size(), size_t{10} << 20);
  // A line is at most 1032 bytes here, so a full first file lies less than 1100 bytes below 10
  // MiB. A smaller one would mean that the log rotated too early.
  EXPECT_GT(files.contents[0].size() + 1100, size_t{10} << 20);
  std::vector<int> numbers = LineNumbers(files.contents[0]);
  const std::vector<int> rest = LineNumbers(files.contents[1]);
  numbers.insert(numbers.end(), rest.begin(), rest.end());
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(numbers[i], i);
}

}  // namespace
}  // namespace kivo
