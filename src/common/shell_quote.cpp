/*
 * Quotes text for a shell by closing, escaping and reopening at each quote: a'b becomes 'a'\''b'.
 */
#include "common/shell_quote.h"

namespace kivo {

std::string ShellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kivo
