#pragma once
// Helpers of the agent tests: files with a mode, and a folder of fake agent
// CLIs put first on PATH.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include "kivo_test_paths.h"

namespace kivo::agent::testing {

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Links the upgrade fake under each name into dir.
inline void LinkUpgradeFakes(const std::string& dir, std::initializer_list<const char*> names) {
  std::filesystem::create_directories(dir);
  const std::string fake = std::string(KIVO_SOURCE_DIR) + "/tests/fakes/upgrade/fake-agent-cli";
  for (const char* name : names) std::filesystem::create_symlink(fake, dir + "/" + name);
}

}  // namespace kivo::agent::testing
