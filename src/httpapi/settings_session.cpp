/*
 * Signs and checks the cookie value without keeping session state: the hash, the version and the
 * clock are passed in by the caller. Checking looks first at the shape, then at version and
 * expiry, and last at the MAC, which is recomputed over the received text itself.
 */
#include "httpapi/settings_session.h"

#include <charconv>
#include <vector>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/strings.h"

namespace kivo::httpapi {
namespace {

bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string Mac(std::string_view hash, std::string_view payload) {
  return crypto::HmacSha256(hash, payload);
}

}  // namespace

std::string SignSettingsSession(std::string_view hash, bool /*skipped*/, int64_t version,
                                int64_t expiry_unix, std::string_view nonce) {
  // The nonce must hold no dot, or the value would split into more than five parts and be refused.
  std::string payload = "v1." + std::to_string(version) + "." + std::to_string(expiry_unix) +
                        "." + std::string(nonce);
  return payload + "." + base64::Encode(Mac(hash, payload), base64::Alphabet::URL, false);
}

bool ValidSettingsSession(std::string_view value, std::string_view hash, bool /*skipped*/,
                          int64_t version, std::chrono::system_clock::time_point now) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splitting stops at six parts, enough to tell that there are too many however long the value
  // is.
  while (parts.size() < 6) {
    size_t dot = value.find('.', start);
    parts.push_back(value.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5 || parts[0] != "v1" || TrimUnicodeSpace(hash).empty()) return false;
  int64_t cookie_version = 0, expiry = 0;
  if (!ParseInt64(parts[1], cookie_version) || !ParseInt64(parts[2], expiry)) return false;
  int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (cookie_version != version || now_unix >= expiry) return false;
  auto mac = base64::Decode(parts[4], base64::Alphabet::URL, false);
  if (!mac) return false;
  // The parts are views into value, so pointer distance gives the offset. In "v1.3.1000.ab.XYZ"
  // the MAC starts at 13, and less its dot the payload is the 12 characters "v1.3.1000.ab".
  size_t payload_len = static_cast<size_t>(parts[4].data() - value.data()) - 1;
  std::string expected = Mac(hash, value.substr(0, payload_len));
  return crypto::ConstantTimeEqual(expected, *mac);
}

}  // namespace kivo::httpapi
