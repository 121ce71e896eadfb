#pragma once
// Helpers shared by the application shell's tests: a temporary folder, a fixed
// environment and small file utilities.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/config.h"
#include "app/config_json.h"
#include "app/env_bool.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/temp_dir.h"

namespace kivo::app::testing {

using kivo::testing::TempDir;

using EnvMap = std::map<std::string, std::string>;

inline EnvLookup FixedEnv(EnvMap vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

inline std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

inline Json SlurpJson(const std::string& path) {
  auto j = JsonParse(Slurp(path));
  EXPECT_TRUE(j.ok()) << j.error().message();
  return j.ok() ? *j : Json();
}

inline void Spit(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFileAtomic(path, text, 0644).ok());
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace kivo::app::testing

namespace kivo::app {
// Readable failures: records print as their file form (the bot prompt added).
inline void PrintTo(const Config& c, std::ostream* os) {
  Json j = ConfigToJson(c);
  if (!c.BotSystemPrompt.empty()) j["(bot system prompt)"] = c.BotSystemPrompt;
  *os << JsonDumpIndented(j);
}
}  // namespace kivo::app
