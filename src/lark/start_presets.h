#pragma once
// Start presets: the code lists of a start command, the variables a preset's
// command templates may name, and the typing of rendered commands into a
// session's shell.

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "session/session.h"

namespace kivo::session {
class RuntimeSession;
}

namespace kivo::lark {

// Means "the workspace only": accepted in every code list without being configured.
inline constexpr const char* kWorkspaceOnlyPresetCode = "0";
// The code list of a start command that names none.
inline constexpr const char* kDefaultPresetCodes = "999999";

using PresetVars = std::map<std::string, std::string>;

// The codes of a code list, in order: "1-3-5" (digits and single dashes)
// splits at the dashes, anything else at runs of "+", ",", "，" and "＋".
// A piece that is empty or holds white space makes the whole list empty.
std::vector<std::string> SplitPresetCodes(const std::string& text);

// The instant as RFC 3339 with whole seconds and the given offset east of
// UTC in seconds: "2026-03-01T09:05:07+08:00", or "...Z" at offset 0.
std::string FormatPresetTimestamp(std::time_t t, long utc_offset_seconds);
// The same in the process's local time zone.
std::string LocalPresetTimestamp(std::time_t t);

// The ten variables of one run, for the session and the run's code list;
// the time is taken once, by the caller.
PresetVars SessionStartPresetVars(const std::string& codes, const session::Session& s, std::time_t now);
PresetVars SessionStartPresetVars(const std::string& codes, const session::Session& s);

// The template with each "{{name}}" of a known variable replaced by its
// value, in one pass from left to right: an inserted value is never read for
// placeholders again, so a session name cannot leave its quotes. Unknown
// placeholders stay as written.
std::string RenderSessionStartPresetCommand(const std::string& command_template, const PresetVars& vars);

// A name as one path element: letters, digits, "_", "-" and every non-ASCII
// character kept, each run of anything else one "-", no "-" at either end;
// "session" for a blank name.
std::string SlugForShellPath(const std::string& name);

// Renders each template, skips the blank ones, and writes each command with
// its carriage return straight to the session's terminal (no round, no pause);
// the first failed write ends the run.
Error RunSessionPresetCommands(const std::shared_ptr<session::RuntimeSession>& rt,
                               const std::vector<std::string>& templates, const PresetVars& vars);

}  // namespace kivo::lark
