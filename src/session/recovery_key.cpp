/*
 * Makes session tokens from random bytes and checks their form by length and character, so empty
 * text and upper-case digits are refused.
 */
#include "session/recovery_key.h"

#include "common/crypto.h"

namespace kivo::session {

Result<std::string> NewRecoveryKey() {
  auto hex = crypto::RandomHex(16);
  if (!hex) return Error::Wrap("session token", hex.error());
  return *hex;
}

bool IsRecoveryKey(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kivo::session
