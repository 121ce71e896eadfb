/*
 * Walks decoded input as plain characters and escape sequences. The cleaner and the state test
 * both add the sequence length to their index at ESC, so the printable letters inside a sequence
 * are not taken for typed text.
 */
#include "session/input_escape.h"

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::session {

size_t InputEscapeSequenceLength(std::u32string_view text, size_t at) {
  const size_t n = text.size();
  if (at + 1 >= n) return 1;
  const char32_t next = text[at + 1];
  if (next == U'O') return at + 2 < n ? 3 : 2;
  if (next == U'[') {
    for (size_t j = at + 2; j < n; ++j) {
      // For ESC [ 3 ~ with at = 0, the tilde (126) is found at j = 3, which gives 3 - 0 + 1 = 4.
      if (text[j] >= 64 && text[j] <= 126) return j - at + 1;
    }
    return n - at;
  }
  return 2;
}

std::string CleanInputForRecord(std::string_view raw) {
  const std::u32string text = DecodeUTF8(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kInputEscape) {
      i += InputEscapeSequenceLength(text, i);
      continue;
    }
    AppendUTF8(out, text[i]);
    ++i;
  }
  return out;
}

bool InputChangesSessionState(std::string_view raw) {
  const std::u32string text = DecodeUTF8(raw);
  for (size_t i = 0; i < text.size();) {
    const char32_t c = text[i];
    if (c == kInputEscape) {
      i += InputEscapeSequenceLength(text, i);
      continue;
    }
    if (c == U'\n' || c == U'\r') return true;
    if (c >= 32 && c != 127 && !IsUnicodeSpace(c)) return true;
    ++i;
  }
  return false;
}

}  // namespace kivo::session
