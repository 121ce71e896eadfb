#include "screen/terminal_controls.h"

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

// Index just past the escape sequence that starts with ESC at b[i].
size_t skipEscape(std::string_view b, size_t i) {
  if (i + 1 >= b.size()) return b.size();
  char kind = b[i + 1];
  if (kind == '[') {
    for (size_t j = i + 2; j < b.size(); ++j) {
      auto c = static_cast<unsigned char>(b[j]);
      if (c >= 0x40 && c <= 0x7E) return j + 1;
    }
    return b.size();
  }
  if (kind == ']') {
    for (size_t j = i + 2; j < b.size(); ++j) {
      if (b[j] == '\x07') return j + 1;
      if (b[j] == '\x1b' && j + 1 < b.size() && b[j + 1] == '\\') return j + 2;
    }
    return b.size();
  }
  return i + 2;
}

// Removes the last character written: one UTF-8 character when the text ends
// in a valid one, a single byte otherwise.
void eraseLastChar(std::string& out) {
  if (out.empty()) return;
  out.resize(out.size() - DecodeLastUTF8Char(out).Size);
}

std::string compactRepeatedLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view previous;
  bool first = true;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = TrimUnicodeSpaceView(line);
    bool repeat = !first && !trimmed.empty() && trimmed == TrimUnicodeSpaceView(previous);
    if (!repeat) {
      if (!first) out.push_back('\n');
      out.append(line);
    }
    // The comparison is with the line just before in the input, dropped or not.
    previous = line;
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

std::string StripTerminalControlsRaw(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == 0x1B) {
      i = skipEscape(b, i);
      continue;
    }
    if (c == 0x08) {
      eraseLastChar(out);
    } else if (c == '\r') {
      out.push_back('\n');
    } else if (c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

std::string StripTerminalControls(std::string_view bytes) {
  return compactRepeatedLines(StripTerminalControlsRaw(bytes));
}

bool HasRenderableContent(std::string_view bytes) {
  // Called for every chunk of output. Without a backspace nothing kept is
  // erased again, so the first visible ASCII character outside an escape
  // sequence decides; anything else takes the full path below.
  if (bytes.find('\x08') == std::string_view::npos) {
    bool plain = true;
    for (size_t i = 0; i < bytes.size() && plain;) {
      auto c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1B) {
        i = skipEscape(bytes, i);
        continue;
      }
      if (c > 0x20 && c < 0x7F) return true;
      plain = c < 0x80;
      ++i;
    }
    if (plain) return false;
  }
  std::string text = StripTerminalControlsRaw(bytes);
  for (size_t i = 0; i < text.size();) {
    UTF8Char r = DecodeUTF8Char(text, i);
    if (!IsUnicodeSpace(r.Code)) return true;
    i += r.Size;
  }
  return false;
}

}  // namespace kivo::screen
