#pragma once
// The settings password's hash text: "pbkdf2-sha256$<iterations>$<salt>$<key>",
// salt and key in standard Base64 without padding.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::httpapi {

inline constexpr int kSettingsPasswordIterations = 120000;

// PBKDF2 (RFC 8018) with HMAC-SHA-256.
std::string Pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len);
// A fresh 16-byte salt, 120000 iterations, a 32-byte key.
Result<std::string> HashSettingsPassword(std::string_view password);
// False for any malformed hash text (wrong scheme, field count, iteration count
// outside 10000..1000000, bad Base64, empty key) as well as for a wrong password.
bool VerifySettingsPassword(std::string_view password, std::string_view hash);

}  // namespace kivo::httpapi
