#pragma once
// The default workspace directory check, shared by loading the file, the settings
// service and the bot service.

#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::app {

// Empty stays empty; otherwise the path must be absolute. The result is the cleaned
// path, created with its missing parents (mode 0755).
Result<std::string> ValidateDefaultWorkspaceDir(std::string_view dir);

}  // namespace kivo::app
