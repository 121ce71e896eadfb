/*
 * Turns card text into forms fit for comparing and logging, splitting words on ASCII whitespace
 * bytes and counting length in decoded characters.
 */
#include "cards/card_text.h"

#include "common/crypto.h"
#include "common/utf8.h"

namespace kivo::cards {

std::string NotifyContentHash(std::string_view text) { return crypto::Hex(crypto::Sha256(text)); }

std::string PreviewLogText(std::string_view text, size_t n) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  // Decoding keeps the cut from splitting a multi-byte character: with n = 3, "a  bcd" is joined
  // to "a bcd" and returned as "a b...".
  std::u32string runes = DecodeUTF8(joined);
  if (runes.size() <= n) return joined;
  return EncodeUTF8(std::u32string_view(runes).substr(0, n)) + "...";
}

std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

}  // namespace kivo::cards
