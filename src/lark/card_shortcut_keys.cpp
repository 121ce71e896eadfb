#include "lark/card_shortcut_keys.h"

#include "common/strings.h"

namespace kivo::lark {

std::optional<std::string> LarkShortcutInputSequence(std::string_view key) {
  const std::string k = ToLowerASCII(TrimUnicodeSpace(key));
  if (k == "esc" || k == "escape") return std::string("\x1b");
  if (k == "enter" || k == "return") return std::string("\r");
  if (k == "ctrl-c" || k == "ctrl_c" || k == "control-c" || k == "control_c") return std::string("\x03");
  if (k == "quit-agent" || k == "quit_agent" || k == "exit-agent" || k == "exit_agent") {
    return std::string("\x03\x03");
  }
  return std::nullopt;
}

}  // namespace kivo::lark
