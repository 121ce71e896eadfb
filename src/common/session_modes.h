#pragma once
// What a session runs, as its record names it: the shell alone, or an agent
// started in it. The runtime, the chat side and the cards all read the mode.

namespace kivo {

inline constexpr const char* kModeShell = "shell";
inline constexpr const char* kModeAgent = "agent";

}  // namespace kivo
