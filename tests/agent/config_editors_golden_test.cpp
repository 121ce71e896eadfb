// The editors of the agents' configuration files, one folder per case under
// golden/<editor>/: `input` (absent: no file), `expected` (the file after the
// edit; absent: the file must stay as it was), `error` or `error_prefix` (the
// failure, "{path}" standing for the file's path) and `changed`. Every case
// runs twice: the second run must change nothing, not even the file's time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include "agent/codex_toml_editor.h"
#include "agent/stop_hook_editor.h"
#include "common/temp_dir.h"
#include "kivo_test_paths.h"

namespace kivo::agent {
namespace {

namespace fs = std::filesystem;
// Runs three configuration editors over the golden folders and compares file content, error text,
// mode, modification time and folder listing. Editors ties each golden folder to a file name and
// to the call under test, so one loop serves them all. For each case the loop puts the input into
// a fresh temporary folder and runs the editor. A refused edit ends the case there; where a file
// is expected, the editor runs again on its own result.
const char kExecutable[] = "/opt/kivo/bin/kivo";

// Nothing for a missing file and empty text for an empty one. The loop relies on the difference,
// since a missing golden file has a meaning of its own.
std::optional<std::string> Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each search starts again from the front, so the path itself must not contain "{path}", or the
// loop would never end.
std::string Replace(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

struct Editor {
  std::string folder;
  std::string file_name;
  // The result tells whether the file was changed, which the loop compares with the case's
  // `changed`.
  std::function<Result<bool>(const std::string& path)> run;
  bool toml;
};

std::vector<Editor> Editors() {
  return {
      {"settings", "settings.json", [](const std::string& p) { return EnsureClaudeStopHookConfig(p, kExecutable); },
       false},
      {"toml", "config.toml", [](const std::string& p) { return EnsureCodexNotifyConfig(p, kExecutable); }, true},
      {"legacy", "hooks.json", [](const std::string& p) { return RemoveLegacyCodexStopHook(p); }, false},
  };
}

// A missing file gives the zero time, so a case without input compares as unchanged as long as no
// file appears.
struct timespec ModTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

// Nanoseconds count too, so a rewrite within the same second still shows.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is not specified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The written TOML is what the agent will read: it parses, with the managed
// command as its top-level notify.
void ExpectManagedTOML(const std::string& content) {
  try {
    toml::table root = toml::parse(content);
    const toml::array* notify = root["notify"].as_array();
    ASSERT_NE(notify, nullptr) << content;
    // More elements may follow the two that are checked.
    ASSERT_GE(notify->size(), 2u);
    EXPECT_EQ(notify->get(0)->value_or(std::string()), kExecutable);
    EXPECT_EQ(notify->get(1)->value_or(std::string()), "--codex-notify");
    // The fallback is true, so a missing key fails just like one set to true.
    EXPECT_EQ(root["check_for_update_on_startup"].value_or(true), false);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "written TOML does not parse: " << e.description() << "\n" << content;
  }
}

TEST(ConfigEditorsGolden, EveryCaseGivesItsFileOrErrorAndASecondRunChangesNothing) {
  const fs::path root = fs::path(KIVO_SOURCE_DIR) / "tests/agent/golden";
  int cases = 0;
  for (const Editor& editor : Editors()) {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root / editor.folder)) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
      SCOPED_TRACE(editor.folder + "/" + dir.filename().string());
      ++cases;
      testing::TempDir tmp;
      const std::string path = tmp / editor.file_name;
      const auto input = Slurp(dir / "input");
      const auto expected = Slurp(dir / "expected");
      const auto error = Slurp(dir / "error");
      const auto error_prefix = Slurp(dir / "error_prefix");
      // Only the exact text "true" with its line end counts; a missing file means false.
      const bool changed = Slurp(dir / "changed").value_or("") == "true\n";
      if (input) {
        std::ofstream(path, std::ios::binary) << *input;
        ::chmod(path.c_str(), 0640);
        // An old time, so that any write shows.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), old, 0);
      }
      const struct timespec before = ModTime(path);

      Result<bool> first = editor.run(path);
      if (error || error_prefix) {
        ASSERT_FALSE(first.ok()) << "expected a failure";
        const std::string msg = first.error().message();
        if (error) {
          // The golden text is not trimmed, so a line end in `error` would have to be in the
          // message too.
          EXPECT_EQ(msg, Replace(*error, path));
        }
        if (error_prefix) {
          EXPECT_TRUE(msg.starts_with(Replace(*error_prefix, path))) << msg;
        }
        EXPECT_EQ(Slurp(path), input) << "a refused edit leaves the file as it was";
        EXPECT_TRUE(SameTime(ModTime(path), before));
        // The folder holds the input and nothing else, or nothing at all if the case had none.
        EXPECT_EQ(Names(tmp.path()).size(), input ? 1u : 0u) << "no temporary file stays";
        continue;
      }
      ASSERT_TRUE(first.ok()) << first.error().message();
      EXPECT_EQ(*first, changed);
      // Without `expected` the input must survive as it was; without either, no file may exist
      // after the edit.
      const std::optional<std::string> want = expected ? expected : input;
      EXPECT_EQ(Slurp(path), want);
      // The checks further down need a file to look at, so the case ends here.
      if (!want) {
        EXPECT_FALSE(fs::exists(path));
        continue;
      }
      if (!changed) {
        EXPECT_TRUE(SameTime(ModTime(path), before)) << "unchanged content is not written";
      }
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, input ? 0640u : 0600u) << "kept bits, 0600 for a new file";
      if (editor.toml) ExpectManagedTOML(*want);

      // Taken anew, because a first run that wrote the file has moved its time away from the old
      // one.
      const struct timespec after_first = ModTime(path);
      Result<bool> second = editor.run(path);
      ASSERT_TRUE(second.ok()) << second.error().message();
      EXPECT_FALSE(*second);
      EXPECT_EQ(Slurp(path), want);
      EXPECT_TRUE(SameTime(ModTime(path), after_first));
      EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{editor.file_name});
    }
  }
  // Guards against golden folders that are found but hold few or no cases, which would let the
  // loop pass without testing much.
  EXPECT_GE(cases, 30);
}

}  // namespace
}  // namespace kivo::agent
