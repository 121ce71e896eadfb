#pragma once
// Reading shell command lines the way the session's shell would: words,
// chained statements, variable assignments, and the quoted forms the runtime
// types back into a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::session {

// Words of a command line: blanks, tabs, CR and LF separate words; single and
// double quotes group and are removed; a backslash takes the next character
// literally (a trailing backslash is kept).
std::vector<std::string> ShellFields(std::string_view line);

// Statements of a line split at ";", "&&" and "||" outside quotes, each
// trimmed, empty ones dropped; quotes and backslashes stay in the text.
std::vector<std::string> SplitShellSegments(std::string_view line);

// NAME=value with a name of ASCII letters, digits and "_" not starting with a digit.
bool IsShellEnvAssignment(std::string_view word);

// The last path element of a program word ("" for a blank word, "/" for slashes only).
std::string ShellCommandBase(std::string_view word);

// Every non-blank word single-quoted, joined by single spaces.
std::string JoinShellCommand(const std::vector<std::string>& words);

// NAME='value' for every word with "=" after its first character, joined by spaces.
std::string JoinEnvAssignments(const std::vector<std::string>& words);

// The user's home directory from the environment, "." when unknown.
std::string UserHomeDir();

// The directory a "cd" to target leads to from current (previous is the
// shell's OLDPWD): "", "~" and "$HOME"/"${HOME}" forms lead home, "-" to the
// previous directory, other targets are cleaned, relative ones joined to
// current (home when current is blank). Nothing for a "-" without a previous
// directory, or for a target that uses any other variable.
std::optional<std::string> ResolveShellCWD(std::string_view current, std::string_view previous,
                                           std::string_view target);

}  // namespace kivo::session
