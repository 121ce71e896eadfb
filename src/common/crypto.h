#pragma once
// OpenSSL-backed primitives. The random source failing is an error, never a fallback.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kivo::crypto {

std::string Sha256(std::string_view data);                           // 32 raw bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len);
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> RandomHex(size_t n);
std::string Hex(std::string_view bytes);  // lower case
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kivo::crypto
