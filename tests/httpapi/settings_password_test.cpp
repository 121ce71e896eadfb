/*
 * Checks password hashing on two levels: the raw PBKDF2 function against known outputs, and the
 * stored text through HashSettingsPassword and VerifySettingsPassword. The text carries the
 * scheme, iteration count, salt and key between dollar signs, so verifying needs nothing but the
 * password and that text. HashText assembles such texts with a chosen salt and count, which lets
 * the tests reach limits that a freshly made hash, with its fixed count, does not touch.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/crypto.h"
#include "httpapi/settings_password.h"

namespace kivo::httpapi {
namespace {

// The last argument turns padding off, as the stored form has no "=". A salt encoded with padding
// is among the refused texts below.
std::string B64(std::string_view bytes) {
  return base64::Encode(bytes, base64::Alphabet::Standard, false);
}

// Builds a hash text for a chosen salt and iteration count.
std::string HashText(std::string_view password, std::string_view salt, int iterations) {
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + B64(salt) + "$" +
         B64(Pbkdf2SHA256(password, salt, iterations, 32));
}

// The lengths cover the ways the output is cut from 32-byte SHA-256 blocks: 16 takes part of one
// block, 32 exactly one, 40 one and a part, and 64 two.
TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    // These are strings and not C pointers because one vector has zero bytes inside. It is built
    // with an explicit length, as "pass\0word" would otherwise end after "pass".
    std::string password, salt;
    int iterations;
    size_t len;
    const char* hex;
  };
  // RFC 7914 section 11, and the PBKDF2-HMAC-SHA256 vectors in the style of RFC 6070.
  const Case cases[] = {
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d"
       "77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51"
       "c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::Hex(Pbkdf2SHA256(c.password, c.salt, c.iterations, c.len)), c.hex)
        << c.password << " / " << c.iterations;
  }
}

TEST(SettingsPassword, HashTextHasTheStoredForm) {
  auto hash = HashSettingsPassword("open sesame");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  // scheme $ iterations $ 22-character salt $ 43-character key
  const std::string& h = *hash;
  size_t a = h.find('$'), b = h.find('$', a + 1), c = h.find('$', b + 1);
  ASSERT_NE(c, std::string::npos);
  EXPECT_EQ(h.substr(0, a), "pbkdf2-sha256");
  EXPECT_EQ(h.substr(a + 1, b - a - 1), "120000");
  // Base64 puts 6 bits in a character, so 22 characters hold a 16-byte salt (128 bits) and the 43
  // below hold a 32-byte key (256 bits).
  EXPECT_EQ(c - b - 1, 22u);
  EXPECT_EQ(h.size() - c - 1, 43u);
  EXPECT_EQ(h.find('=', 0), std::string::npos);

  EXPECT_TRUE(VerifySettingsPassword("open sesame", h));
  EXPECT_FALSE(VerifySettingsPassword("open sesame!", h));
  EXPECT_FALSE(VerifySettingsPassword("", h));

  auto again = HashSettingsPassword("open sesame");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, h) << "every hash draws a new salt";
}

// The counts 10000 and 1000000 bound what is accepted. The text with 9999 is hashed with that very
// count, so its key matches and the limit alone refuses it. An empty salt is allowed but an empty
// key is not: compared at its own length of zero, it would match whatever password is given.
TEST(SettingsPassword, VerifyRefusesMalformedHashes) {
  const std::string salt = "0123456789abcdef";
  const std::string good = HashText("pw", salt, 10000);
  // The key that belongs to this salt at 10000 iterations. Rows that keep both, such as the padded
  // salt, can then fail only for their form.
  const std::string key = good.substr(good.rfind('$') + 1);
  struct Case {
    std::string name, hash;
    bool verifies;
  };
  const Case cases[] = {
      {"lowest accepted count", good, true},
      {"empty salt", HashText("pw", "", 10000), true},
      {"count below 10000", HashText("pw", salt, 9999), false},
      {"count above 1000000", "pbkdf2-sha256$1000001$" + B64(salt) + "$" + key, false},
      {"count not a number", "pbkdf2-sha256$1e4$" + B64(salt) + "$" + key, false},
      {"fifth field", good + "$extra", false},
      {"three fields", "pbkdf2-sha256$10000$" + key, false},
      {"other scheme", "pbkdf2-sha512" + good.substr(good.find('$')), false},
      {"padded salt", "pbkdf2-sha256$10000$" + base64::Encode(salt) + "$" + key, false},
      {"key not Base64", "pbkdf2-sha256$10000$" + B64(salt) + "$" + key + "!", false},
      {"empty key", "pbkdf2-sha256$10000$" + B64(salt) + "$", false},
      {"empty text", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySettingsPassword("pw", c.hash), c.verifies) << c.name << ": " << c.hash;
  }
}

// The key is 16 bytes here instead of the usual 32. Verifying has to derive as many bytes as the
// text holds, because deriving 32 and comparing them whole would refuse the right password.
TEST(SettingsPassword, ShorterStoredKeyIsComparedAtItsOwnLength) {
  const std::string salt = "salt";
  std::string key16 = Pbkdf2SHA256("pw", salt, 10000, 16);
  std::string hash = "pbkdf2-sha256$10000$" + B64(salt) + "$" + B64(key16);
  EXPECT_TRUE(VerifySettingsPassword("pw", hash));
  EXPECT_FALSE(VerifySettingsPassword("pW", hash));
}

}  // namespace
}  // namespace kivo::httpapi
