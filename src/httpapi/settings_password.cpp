/*
 * Turns a password into one self-describing text and checks a password against it. Hashing draws a
 * random salt, derives a key and joins scheme, iteration count, salt and key with "$". Verifying
 * splits that text, checks its fields and derives again with the stored parameters, so a text made
 * with another iteration count within the limits still verifies.
 */
#include "httpapi/settings_password.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/crypto.h"

namespace kivo::httpapi {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kMinIterations = 10000;
constexpr int kMaxIterations = 1000000;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The tail after the last separator is pushed even when empty, so a text with three "$"
      // gives exactly four fields.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string Pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len) {
  return crypto::Pbkdf2Sha256(password, salt, iterations, key_len);
}

Result<std::string> HashSettingsPassword(std::string_view password) {
  auto salt = crypto::RandomBytes(16);
  if (!salt) return salt.error();
  std::string key = Pbkdf2SHA256(password, *salt, kSettingsPasswordIterations, 32);
  if (key.size() != 32) return Error::New("pbkdf2: key derivation failed");
  return fmt::format("{}${}${}${}", kScheme, kSettingsPasswordIterations,
                     base64::Encode(*salt, base64::Alphabet::Standard, false),
                     base64::Encode(key, base64::Alphabet::Standard, false));
}

bool VerifySettingsPassword(std::string_view password, std::string_view hash) {
  std::vector<std::string_view> fields = Split(hash, '$');
  if (fields.size() != 4 || fields[0] != kScheme) return false;
  int iterations = 0;
  const char* first = fields[1].data();
  const char* last = first + fields[1].size();
  auto [end, ec] = std::from_chars(first, last, iterations);
  // from_chars stops at the first non-digit, so requiring end == last rejects "120000x"; a number
  // too large for int sets ec.
  if (ec != std::errc() || end != last || fields[1].empty()) return false;
  if (iterations < kMinIterations || iterations > kMaxIterations) return false;
  auto salt = base64::Decode(fields[2], base64::Alphabet::Standard, false);
  auto key = base64::Decode(fields[3], base64::Alphabet::Standard, false);
  if (!salt || !key || key->empty()) return false;
  // The key length comes from the stored text, so both sides of the comparison are meant to have
  // equal length.
  std::string derived = Pbkdf2SHA256(password, *salt, iterations, key->size());
  return crypto::ConstantTimeEqual(derived, *key);
}

}  // namespace kivo::httpapi
