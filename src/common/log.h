#pragma once
// The process-wide logger: each line goes to standard error and, once a log file
// is opened, to that file, prefixed with local "2006/01/02 15:04:05 ".

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace kivo::log {

// Opens path for append (mode 0644, created when missing). On failure logging
// stays on standard error alone and the error is returned.
Error OpenFile(const std::string& path);
void CloseFile();

void Line(std::string_view text);

// A line for the log file alone, such as the output of a helper program the
// service runs: the terminal the service was started in shows only the
// service's own lines. Dropped while no file is open; taken like Line while a
// test captures.
void FileLine(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture what was logged.
void SetCaptureForTesting(bool on);
std::string TakeCapturedForTesting();

}  // namespace kivo::log
