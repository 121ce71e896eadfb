/*
 * Converts between UTF-8 bytes and code points. DecodeUTF8Char makes the validity checks for the
 * other decoders, and their loops advance by the Size it returns, also for an invalid result, so a
 * default UTF8Char needs a non-zero Size or they would not end. Encoding first replaces code
 * points that UTF-8 cannot carry.
 */
#include "common/utf8.h"

namespace kivo {

// at must be below text.size(): the first byte is read before any length check.
UTF8Char DecodeUTF8Char(std::string_view text, size_t at) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  // The allowed range of the second byte shuts out overlong forms, surrogates
  // and values above U+10FFFF; later bytes are plain continuations.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // E0 A0 starts at U+0800, the first value that needs three bytes; ED 9F ends at U+D7FF, just
    // below the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    // F0 90 starts at U+10000, and F4 8F ends at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (at + need > text.size()) return {};
  const unsigned char b1 = byte(at + 1);
  if (b1 < lo || b1 > hi) return {};
  // Each continuation adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    const unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

// text must not be empty, or size() - 1 wraps around.
UTF8Char DecodeLastUTF8Char(std::string_view text) {
  // A sequence is at most four bytes: step back over up to three continuations.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  UTF8Char c = DecodeUTF8Char(text, start);
  // The sequence must end where the text does. In C3 A9 80 the decode from C3 succeeds but stops a
  // byte short, so the stray 80 is reported as invalid.
  if (c.Valid && start + c.Size == text.size()) return c;
  return {};
}

bool DecodeUTF8(std::string_view text, InvalidUTF8 policy, std::u32string& out) {
  // Never more characters than bytes: size once, then write in place.
  out.resize(text.size());
  char32_t* w = out.data();
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *w++ = b;
      ++i;
      continue;
    }
    const UTF8Char c = DecodeUTF8Char(text, i);
    if (!c.Valid && policy == InvalidUTF8::Reject) {
      // On rejection out keeps the characters decoded before the bad byte.
      out.resize(static_cast<size_t>(w - out.data()));
      return false;
    }
    *w++ = c.Code;
    i += c.Size;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

std::u32string DecodeUTF8(std::string_view text) {
  std::u32string out;
  DecodeUTF8(text, InvalidUTF8::ReplaceEachByte, out);
  return out;
}

size_t CountUTF8Chars(std::string_view text) {
  size_t n = 0;
  // An invalid result counts as one character, which matches the length DecodeUTF8 gives when it
  // replaces.
  for (size_t i = 0; i < text.size(); i += DecodeUTF8Char(text, i).Size) ++n;
  return n;
}

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const UTF8Char c = DecodeUTF8Char(text, i);
    if (c.Valid) {
      out.append(text.substr(i, c.Size));
    } else {
      AppendUTF8(out, kReplacementChar);
    }
    i += c.Size;
  }
  return out;
}

namespace {

char32_t Encodable(char32_t c) {
  return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? kReplacementChar : c;
}

size_t EncodedLength(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

// Does no bounds check: w needs room for EncodedLength(c) bytes, at most four. Returns the
// position after the last byte written.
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
  // Both passes must apply Encodable, so that the bytes counted here equal those written below.
  for (char32_t c : text) bytes += EncodedLength(Encodable(c));
  std::string out(bytes, '\0');
  char* w = out.data();
  for (char32_t c : text) w = Encode(w, Encodable(c));
  return out;
}

}  // namespace kivo
