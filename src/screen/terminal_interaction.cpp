/*
 * Joins kind, title and option rows into newline-separated text and hashes it; case and spacing of
 * title and labels do not count, nor do option ids, descriptions and SubmitWithEnter.
 */
#include "screen/terminal_interaction.h"

#include "common/crypto.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

std::string TerminalInteractionFingerprint(std::string_view kind, std::string_view title,
                                           const std::vector<TerminalInteractionOption>& options) {
  std::string text(kind);
  text.push_back('\n');
  text.append(ToLowerUnicode(CollapseWhiteSpace(title)));
  for (const TerminalInteractionOption& option : options) {
    text.push_back('\n');
    text.append(option.Input);
    text.push_back('|');
    text.append(ToLowerUnicode(CollapseWhiteSpace(option.Label)));
    text.append(option.Current ? "|true" : "|false");
    text.append(option.Default ? "|true" : "|false");
  }
  // Cut before encoding: 16 digest bytes become 32 digits.
  return crypto::Hex(crypto::Sha256(text).substr(0, 16));
}

}  // namespace kivo::screen
