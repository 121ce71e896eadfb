/*
 * Checks hashing, key derivation, random data and comparison helpers against published vectors or
 * simple properties. The hash and key functions return raw bytes in a string, so their results
 * pass through Hex before being compared with readable text.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace kivo {
namespace {

using crypto::Hex;

TEST(CryptoTest, Sha256Vectors) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Hex(crypto::Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(crypto::Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::Sha256("abc").size(), 32u);
}

// The keys are 20, 4 and 131 bytes long. The last exceeds the 64-byte block of SHA-256, so HMAC
// has to hash it down before use.
TEST(CryptoTest, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Hex(crypto::HmacSha256(c.key, c.data)), c.want);
  }
}

TEST(CryptoTest, Pbkdf2Sha256PublishedVectors) {
  struct Case {
    int iterations;
    const char* want;
  } cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  // Counts 1 and 2 give different keys, so a loop that runs once too often or too rarely fails at
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    EXPECT_EQ(Hex(crypto::Pbkdf2Sha256("password", "salt", c.iterations, 32)), c.want);
  }
  // A shorter key is a prefix of the longer one.
  EXPECT_EQ(Hex(crypto::Pbkdf2Sha256("password", "salt", 1, 16)),
            "120fb6cffcf8b32c43e7225256c4f837");
}

TEST(CryptoTest, RandomBytesAndHex) {
  auto b = crypto::RandomBytes(32);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 32u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto h = crypto::RandomHex(16);
    ASSERT_TRUE(h.ok());
    // Each byte becomes two digits: 16 bytes give 32 characters.
    ASSERT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*h);
  }
  // The set drops duplicates, so 50 entries mean that no two calls agreed.
  EXPECT_EQ(seen.size(), 50u);
  // The fallback would show up as "x" on an error, so an empty text proves that zero bytes is a
  // valid request.
  EXPECT_EQ(crypto::RandomBytes(0).value_or("x"), "");
}

TEST(CryptoTest, HexIsLowerCase) {
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(Hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(Hex(""), "");
}

TEST(CryptoTest, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "token2", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // The rows include a shared prefix with different lengths, and two texts that differ only after
  // a zero byte, where a C string comparison would stop too early and call them equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(crypto::ConstantTimeEqual(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace kivo
