#include "session/input_escape.h"

#include <cstdint>

namespace kivo::session {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One code point at raw[i]; len is the bytes it takes. An invalid sequence is
// U+FFFD of one byte, as Go's decoder reads it, so a stray byte never swallows
// a valid character after it.
char32_t DecodeAt(std::string_view raw, size_t i, size_t& len) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(raw[k]); };
  const unsigned char b0 = byte(i);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kReplacement;
  }
  if (i + need > raw.size()) return kReplacement;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return kReplacement;
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    const unsigned char b = byte(i + k);
    if (!Continuation(b)) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  len = need;
  return cp;
}

}  // namespace

void DecodeInputCharacters(std::string_view raw, std::u32string& out) {
  // Never more characters than bytes: size once, then write in place.
  out.resize(raw.size());
  char32_t* w = out.data();
  size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) {
      *w++ = b;
      ++i;
      continue;
    }
    size_t len;
    *w++ = DecodeAt(raw, i, len);
    i += len;
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

std::u32string DecodeInputCharacters(std::string_view raw) {
  std::u32string out;
  DecodeInputCharacters(raw, out);
  return out;
}

namespace {

char32_t Encodable(char32_t c) {
  return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? kReplacement : c;
}

size_t EncodedLength(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

char* Encode(char* w, char32_t c) {
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | (c >> 6));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (c >> 12));
    *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (c >> 18));
    *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t c) {
  c = Encodable(c);
  char buf[4];
  out.append(buf, static_cast<size_t>(Encode(buf, c) - buf));
}

std::string EncodeUTF8(std::u32string_view text) {
  // Sized in a first pass, so a long line is written without reallocating.
  size_t bytes = 0;
  for (char32_t c : text) bytes += EncodedLength(Encodable(c));
  std::string out(bytes, '\0');
  char* w = out.data();
  for (char32_t c : text) w = Encode(w, Encodable(c));
  return out;
}

bool IsNonAsciiUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string_view TrimUnicodeSpace(std::u32string_view text) {
  size_t start = 0;
  while (start < text.size() && IsUnicodeSpace(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsUnicodeSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

size_t inputEscapeSequenceLength(std::u32string_view text, size_t at) {
  const size_t n = text.size();
  if (at + 1 >= n) return 1;
  const char32_t next = text[at + 1];
  if (next == U'O') return at + 2 < n ? 3 : 2;
  if (next == U'[') {
    for (size_t j = at + 2; j < n; ++j) {
      if (text[j] >= 64 && text[j] <= 126) return j - at + 1;
    }
    return n - at;
  }
  return 2;
}

std::string cleanInputForRecord(std::string_view raw) {
  const std::u32string text = DecodeInputCharacters(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == kInputEscape) {
      i += inputEscapeSequenceLength(text, i);
      continue;
    }
    AppendUTF8(out, text[i]);
    ++i;
  }
  return out;
}

bool inputChangesSessionState(std::string_view raw) {
  const std::u32string text = DecodeInputCharacters(raw);
  for (size_t i = 0; i < text.size();) {
    const char32_t c = text[i];
    if (c == kInputEscape) {
      i += inputEscapeSequenceLength(text, i);
      continue;
    }
    if (c == U'\n' || c == U'\r') return true;
    if (c >= 32 && c != 127 && !IsUnicodeSpace(c)) return true;
    ++i;
  }
  return false;
}

}  // namespace kivo::session
