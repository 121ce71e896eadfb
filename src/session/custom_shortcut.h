#pragma once
// A bot's own button on its cards that types a command into the session. The
// configuration file, the console's settings and the cards carry this one record.

#include <string>

namespace kivo::session {

struct LarkCustomShortcut {
  std::string Label;
  std::string Command;
  bool operator==(const LarkCustomShortcut&) const = default;
};

}  // namespace kivo::session
