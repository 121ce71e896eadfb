/*
 * Decides whether terminal output holds anything but white space. Escape sequences and control
 * bytes are removed first, then the remaining text is decoded character by character until one is
 * not a space. Bytes from 0x80 up pass the first step unchecked; only decoding judges whether they
 * are valid UTF-8.
 */
#include "session/renderable.h"

#include <cstdint>

namespace kivo::session {

namespace {

// Index just past the escape sequence that starts with ESC at bytes[i].
size_t SkipEscape(std::string_view b, size_t i) {
  if (i + 1 >= b.size()) return b.size();
  char kind = b[i + 1];
  if (kind == '[') {
    for (size_t j = i + 2; j < b.size(); ++j) {
      // Parameters lie below this range: in ESC [ 3 1 m the digits are passed over and "m" (0x6D)
      // ends the sequence.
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

// Decodes one UTF-8 character; an invalid byte gives U+FFFD and length 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  uint32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest value each length may encode: C0 80 decodes to 0, below 0x80, and is refused. The
  // length is then still 1, so the caller moves on by a single byte.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = n;
  return r;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes the last character written: one UTF-8 character when the text ends
// in one, a single byte otherwise.
void EraseLastChar(std::string& out) {
  if (out.empty()) return;
  size_t start = out.size() - 1;
  while (start > 0 && out.size() - start < 4 &&
         (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t len = 0;
  DecodeRune(out, start, len);
  // After "a" and a stray A9 the search stops at "a", whose length 1 misses the end, so only the
  // stray byte goes.
  if (start + len == out.size()) {
    out.resize(start);
  } else {
    out.pop_back();
  }
}

}  // namespace

std::string StripTerminalControlsRaw(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == 0x1B) {
      i = SkipEscape(b, i);
      continue;
    }
    if (c == 0x08) {
      EraseLastChar(out);
    } else if (c == '\r') {
      out.push_back('\n');
    } else if (c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

bool HasRenderableContent(std::string_view bytes) {
  std::string text = StripTerminalControlsRaw(bytes);
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    uint32_t r = DecodeRune(text, i, len);
    // U+FFFD is no space, so an invalid byte counts as content.
    if (!IsUnicodeSpace(r)) return true;
    i += len;
  }
  return false;
}

}  // namespace kivo::session
