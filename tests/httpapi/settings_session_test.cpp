/*
 * Checks how settings session values are signed and validated, and the length and alphabet of
 * random tokens. The validation table signs one value, then changes a part of it or one of the
 * inputs it is checked against. The current time is passed in, so expiry is tested at fixed
 * instants.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "httpapi/random_token.h"
#include "httpapi/settings_session.h"

namespace kivo::httpapi {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point At(int64_t unix_seconds) { return system_clock::time_point(seconds(unix_seconds)); }

TEST(SettingsSession, ValueHasFiveFieldsAndSignsThePayload) {
  const std::string hash = "pbkdf2-sha256$120000$salt$key";
  std::string value = SignSettingsSession(hash, false, 7, 1900000000, "n0nce");
  ASSERT_EQ(value.rfind("v1.7.1900000000.n0nce.", 0), 0u) << value;
  // 43 characters is unpadded base64 of 32 bytes: 256 bits at 6 per character, rounded up.
  EXPECT_EQ(value.size() - std::string("v1.7.1900000000.n0nce.").size(), 43u);
  EXPECT_EQ(SignSettingsSession(hash, true, 7, 1900000000, "n0nce"), value)
      << "the skipped flag takes no part";
}

TEST(SettingsSession, Validation) {
  const std::string hash = "pbkdf2-sha256$120000$salt$key";
  const int64_t expiry = 1900000000;
  const std::string good = SignSettingsSession(hash, false, 3, expiry, "nonce");
  std::string tampered = good;
  // The new character must differ from the old one, or this case would repeat the good value.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  std::string other_nonce = good;
  // Same length and still five fields, so only the signature can give the change away.
  other_nonce.replace(good.find("nonce"), 5, "nOnce");

  struct Case {
    std::string name, value, hash;
    int64_t version, now;
    bool valid;
  };
  // The expiry second itself is already too late: 1899999999 passes, 1900000000 does not. Rows
  // that rebuild the value reuse the good signature, taken from the last dot on.
  const Case cases[] = {
      {"good", good, hash, 3, expiry - 1, true},
      {"at expiry", good, hash, 3, expiry, false},
      {"after expiry", good, hash, 3, expiry + 100, false},
      {"other version", good, hash, 4, expiry - 1, false},
      {"other hash (new password)", good, hash + "x", 3, expiry - 1, false},
      {"no password", good, "", 3, expiry - 1, false},
      {"blank password", good, "  ", 3, expiry - 1, false},
      {"changed MAC", tampered, hash, 3, expiry - 1, false},
      {"changed nonce", other_nonce, hash, 3, expiry - 1, false},
      {"extended expiry", "v1.3.1999999999.nonce" + good.substr(good.rfind('.')), hash, 3,
       expiry - 1, false},
      {"other scheme", "v2" + good.substr(2), hash, 3, expiry - 1, false},
      {"four fields", good.substr(0, good.rfind('.')), hash, 3, expiry - 1, false},
      {"six fields", good + ".x", hash, 3, expiry - 1, false},
      {"version not a number", "v1.x.1900000000.nonce" + good.substr(good.rfind('.')), hash, 3,
       expiry - 1, false},
      {"padded MAC", good + "=", hash, 3, expiry - 1, false},
      {"empty", "", hash, 3, expiry - 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidSettingsSession(c.value, c.hash, false, c.version, At(c.now)), c.valid)
        << c.name << ": " << c.value;
  }
}

TEST(RandomToken, LengthsAndAlphabet) {
  // 24 bytes are 192 bits, exactly 32 characters; 32 bytes need 43, with no padding added.
  for (auto [bytes, chars] : {std::pair{24u, 32u}, std::pair{32u, 43u}}) {
    auto a = RandomToken(bytes);
    auto b = RandomToken(bytes);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), chars);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *a;
  }
}

}  // namespace
}  // namespace kivo::httpapi
