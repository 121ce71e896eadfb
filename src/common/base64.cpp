/*
 * Converts bytes to base64 text and back in two alphabets that differ in their last two
 * characters. Encoding works on groups of three bytes; decoding collects six bits per character
 * and reports bad input with a byte position. For a given pad setting, decoding accepts one
 * spelling of each byte string, so pad must match the way the text was encoded.
 */
#include "common/base64.h"

#include <array>

namespace kivo::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Chars(Alphabet a) { return a == Alphabet::URL ? kUrl : kStd; }

std::array<int8_t, 256> ReverseTable(const char* chars) {
  std::array<int8_t, 256> t{};
  // Zero cannot mark a foreign byte, as it is the value of 'A'.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

const std::array<int8_t, 256>& Reverse(Alphabet a) {
  static const auto kStdRev = ReverseTable(kStd);
  static const auto kUrlRev = ReverseTable(kUrl);
  return a == Alphabet::URL ? kUrlRev : kStdRev;
}

}  // namespace

std::string Encode(std::string_view data, Alphabet a, bool pad) {
  const char* c = Chars(a);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += c[(v >> 18) & 63];
    out += c[(v >> 12) & 63];
    out += c[(v >> 6) & 63];
    out += c[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the last four bits being zero: "M" becomes "TQ", or "TQ=="
    // with padding.
    uint32_t v = byte(i) << 16;
    out += c[(v >> 18) & 63];
    out += c[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += c[(v >> 18) & 63];
    out += c[(v >> 12) & 63];
    out += c[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet a, bool pad) {
  const auto& rev = Reverse(a);
  auto bad = [](size_t at) {
    return Error::New("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string_view body = text;
  size_t padding = 0;
  if (pad) {
    if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
    while (padding < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++padding;
    }
  }
  // A lone last character holds six bits, too few for a byte.
  if (body.size() % 4 == 1) return bad(body.size() - 1);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int8_t v = rev[static_cast<unsigned char>(body[i])];
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Older bits stay above the low eight and are masked away; two characters give 12 bits, one
      // byte with four left over.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Strict: the unused low bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body.size() - 1);
  // "TQ==" leaves a body of 2 and so needs two signs; a body of 3 needs one.
  if (pad && padding != (4 - body.size() % 4) % 4) return bad(body.size());
  return out;
}

}  // namespace kivo::base64
