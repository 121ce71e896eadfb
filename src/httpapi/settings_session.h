#pragma once
// The signed value of the settings sign-in cookie:
// "v1.<auth version>.<expiry unix seconds>.<nonce>.<mac>", where the MAC is
// HMAC-SHA-256 keyed with the password's hash text over the first four fields
// (dots included), in URL-safe Base64 without padding. Keying with the hash
// makes a new password invalidate every earlier cookie by itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::httpapi {

inline constexpr std::string_view kSettingsSessionCookie = "kivo_settings_session";
inline constexpr int64_t kSettingsSessionMaxAge = 2592000;  // 30 days, seconds

// The skipped flag takes no part in the value; it is accepted to mirror the record.
std::string SignSettingsSession(std::string_view hash, bool skipped, int64_t version,
                                int64_t expiry_unix, std::string_view nonce);
// True when value is a cookie value signed with hash for version whose embedded
// expiry lies after now.
bool ValidSettingsSession(std::string_view value, std::string_view hash, bool skipped,
                          int64_t version, std::chrono::system_clock::time_point now);

}  // namespace kivo::httpapi
