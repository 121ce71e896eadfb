/*
 * Checks a default workspace directory and creates it: blank text returns early without touching
 * the disk, and other text must start with '/' after trimming before it is cleaned and created.
 */
#include "app/config_workspace_dir.h"

#include "app/paths.h"
#include "common/atomic_file.h"
#include "common/lexical_path.h"
#include "common/strings.h"

namespace kivo::app {

Result<std::string> ValidateDefaultWorkspaceDir(std::string_view dir) {
  std::string trimmed = TrimUnicodeSpace(dir);
  if (trimmed.empty()) return std::string();
  if (trimmed[0] != '/') return Error::New("默认目录必须使用绝对路径");
  std::string cleaned = PathClean(trimmed);
  if (MakeDirectories(cleaned, 0755)) return Error::New("默认目录无法创建：" + cleaned);
  return cleaned;
}

}  // namespace kivo::app
