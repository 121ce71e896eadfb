#pragma once
// The process-wide logger: each line goes to standard error and, once a log file
// is opened, to that file, prefixed with local "2006/01/02 15:04:05 ".
// A line is one line whatever its values hold: the logger writes every control
// character of the text out (EscapeControls), so an id or a name from the
// platform or a request can neither split a line nor forge one, nor send
// escape sequences to the terminal. A joined error stays on its line too.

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

// text with CR, LF and tab written as \r, \n and \t, every other C0 control
// and DEL as \xNN (two lower-case hexadecimal digits); everything else,
// backslashes and UTF-8 included, as it is.
std::string EscapeControls(std::string_view text);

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
