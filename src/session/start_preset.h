#pragma once
// A start preset: the commands typed into a new session, in order, before it is
// handed over. The configuration file, the console's settings and the chat's
// start command all carry this one record.

#include <string>
#include <vector>

namespace kivo::session {

struct SessionStartPreset {
  std::vector<std::string> Commands;
  bool operator==(const SessionStartPreset&) const = default;
};

}  // namespace kivo::session
