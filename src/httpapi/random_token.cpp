/*
 * Encodes secure random bytes as URL-safe text and passes a failing source on with context added.
 */
#include "httpapi/random_token.h"

#include "common/base64.h"
#include "common/crypto.h"

namespace kivo::httpapi {

Result<std::string> RandomToken(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return Error::Wrap("random token", bytes.error());
  return base64::Encode(*bytes, base64::Alphabet::URL, false);
}

}  // namespace kivo::httpapi
