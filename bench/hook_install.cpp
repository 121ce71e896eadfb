// The agents' hook installation as every service start runs it, in a
// temporary HOME: on a fresh machine (every file created), and again with
// everything in place (every file read, nothing written), beside baselines
// of the same file work without the edits: writing the eight files
// atomically, and reading them. The installation should cost about what its
// file work costs; the no-change run should stay close to plain reads.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/hook_install.h"
#include "common/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 40;
const char kExe[] = "/opt/kivo/bin/kivo";

const std::vector<std::string>& Files() {
  static const std::vector<std::string> files = {
      ".codex/config.toml",
      ".claude/settings.json",
      ".viruz/settings.json",
      ".trae/traecli.toml",
      ".agents/skills/kivo-feishu-context/SKILL.md",
      ".claude/skills/kivo-feishu-context/SKILL.md",
      ".agents/skills/kivo-feishu-mention/SKILL.md",
      ".claude/skills/kivo-feishu-mention/SKILL.md",
  };
  return files;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t sink = 0;

}  // namespace

int main() {
  std::string root_tmpl = (fs::temp_directory_path() / "kivo-bench-hooks-XXXXXX").string();
  if (::mkdtemp(root_tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = root_tmpl;
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("TRAE_HOME");

  std::vector<double> fresh, unchanged, write_base, read_base;
  for (int i = 0; i < kRuns; ++i) {
    const std::string home = root + "/home-" + std::to_string(i);
    ::setenv("HOME", home.c_str(), 1);
    auto t0 = Clock::now();
    kivo::Error err = kivo::agent::EnsureAgentCompletionHooks(kExe);
    auto t1 = Clock::now();
    if (err) {
      std::fprintf(stderr, "installation failed: %s\n", err.message().c_str());
      return 1;
    }
    kivo::Error again = kivo::agent::EnsureAgentCompletionHooks(kExe);
    auto t2 = Clock::now();
    if (again) return 1;
    fresh.push_back(Micros(t1 - t0));
    unchanged.push_back(Micros(t2 - t1));

    // Baselines: the same eight files, written atomically into a fresh home, then read.
    std::vector<std::string> contents;
    for (const auto& f : Files()) contents.push_back(kivo::ReadFile(home + "/" + f).value_or(""));
    const std::string plain = root + "/plain-" + std::to_string(i);
    auto b0 = Clock::now();
    for (size_t k = 0; k < Files().size(); ++k) {
      if (kivo::WriteFileAtomically(plain + "/" + Files()[k], contents[k], 0600)) return 1;
    }
    auto b1 = Clock::now();
    for (const auto& f : Files()) sink += kivo::ReadFile(plain + "/" + f).value_or("").size();
    auto b2 = Clock::now();
    write_base.push_back(Micros(b1 - b0));
    read_base.push_back(Micros(b2 - b1));
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("hook installation at service start (median of %d runs, 8 files)\n", kRuns);
  std::printf("  fresh home, every file created : %8.1f us   baseline: 8 atomic writes %8.1f us\n", Median(fresh),
              Median(write_base));
  std::printf("  everything in place, no write  : %8.1f us   baseline: 8 plain reads   %8.1f us\n", Median(unchanged),
              Median(read_base));
  std::printf("(sink %zu)\n", sink);
  return 0;
}
