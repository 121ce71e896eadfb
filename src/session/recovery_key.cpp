#include "session/recovery_key.h"

#include "common/crypto.h"

namespace kivo::session {

Result<std::string> NewRecoveryKey() {
  auto hex = crypto::RandomHex(16);
  if (!hex) return Error::Wrap("session token", hex.error());
  return *hex;
}

}  // namespace kivo::session
