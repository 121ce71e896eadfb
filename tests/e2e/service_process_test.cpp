// The service's process as the system sees it: the environment it runs with and
// what a start clears away of a killed predecessor.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

// Procfs holds the environment a process was given at exec, as NAME=value entries that each end in
// a NUL byte, so this shows what the service was started with. A file that cannot be read gives an
// empty set, and the expectations on it then fail.
std::set<std::string> EnvironmentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // A last entry without its closing NUL still counts and runs to the end of the text.
    if (end == std::string::npos) end = raw.size();
    out.insert(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(ServiceProcess, RunsWithTheSanitizerOptionsOfTheSuites) {
  // A sanitizer build brings its own; elsewhere a setting every sanitizer reads.
  std::vector<std::unique_ptr<kivo::testing::ScopedEnv>> set;
  std::map<std::string, std::string> want;
  for (const char* name : kSanitizerOptions) {
    const char* value = std::getenv(name);
    want[name] = value ? value : "verbosity=0";
    // Kept in a vector because the variable has to outlive this loop turn and still be set when
    // the child is started below.
    if (!value) set.push_back(std::make_unique<kivo::testing::ScopedEnv>(name, want[name]));
  }
  Sandbox box;
  const uint16_t port = FreePort();
  KivoProcess p(box, {"--port", std::to_string(port), "--no-open"});
  ASSERT_TRUE(p.WaitUntilAnswers(port)) << p.Stderr();
  const std::set<std::string> env = EnvironmentOf(p.pid());
  // Whole entries are compared, so a changed value fails just as a missing name does.
  for (const auto& [name, value] : want) EXPECT_TRUE(env.count(name + "=" + value)) << name;
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

TEST(ServiceProcess, AStartRemovesTheRendererProfilesAKilledServiceLeft) {
  Sandbox box;
  namespace fs = std::filesystem;
  const fs::path tmp = fs::path(box.root()) / "tmp";
  const fs::path left = tmp / "kivo-headless-Left01";
  // Shares the prefix with the leftover above, so a cleanup that went by the prefix alone would
  // fail here.
  const fs::path other = tmp / "kivo-headless-of-another-program";
  fs::create_directories(left / "Default");
  // A file two levels down means the profile only goes away if it is removed recursively.
  std::ofstream(left / "Default" / "Preferences") << "{}";
  fs::create_directories(other);
  const uint16_t port = FreePort();
  KivoProcess p(box, {"--port", std::to_string(port), "--no-open"}, {{"TMPDIR", tmp.string()}});
  ASSERT_TRUE(p.WaitUntilAnswers(port)) << p.Stderr();
  EXPECT_FALSE(fs::exists(left)) << p.Stderr();
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace kivo::e2e
