/*
 * Checks the base64 encoder and decoder against known texts and against each other, in both
 * alphabets and with padding on or off. Decoding is strict: it has to be given the alphabet and
 * padding setting the text was made with, and it fails on anything irregular instead of skipping
 * it.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using base64::Alphabet;

// RFC 4648 section 10.
const std::pair<const char*, const char*> kRfc4648[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, Rfc4648VectorsWithAndWithoutPadding) {
  for (const auto& [plain, encoded] : kRfc4648) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64::Encode(plain), encoded);
    auto d = base64::Decode(encoded);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, plain);

    // The unpadded form is the same text without its trailing "=", so "Zg==" becomes "Zg".
    std::string raw = encoded;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(base64::Encode(plain, Alphabet::Standard, false), raw);
    auto dr = base64::Decode(raw, Alphabet::Standard, false);
    ASSERT_TRUE(dr.ok());
    EXPECT_EQ(*dr, plain);
  }
}

TEST(Base64Test, UrlAlphabet) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64::Encode(bytes), "+/+/");
  EXPECT_EQ(base64::Encode(bytes, Alphabet::URL), "-_-_");
  EXPECT_EQ(base64::Encode("\xfb\xff", Alphabet::URL, false), "-_8");
  EXPECT_EQ(base64::Decode("-_-_", Alphabet::URL).value_or(""), bytes);
  EXPECT_FALSE(base64::Decode("+/+/", Alphabet::URL).ok());
  EXPECT_FALSE(base64::Decode("-_-_", Alphabet::Standard).ok());
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Alphabet a : {Alphabet::Standard, Alphabet::URL}) {
    for (bool pad : {true, false}) {
      // Steps of 37 give lengths 0, 37, 74, which leave 0, 1 and 2 bytes over a multiple of three,
      // so every padding case comes up.
      for (size_t len = 0; len <= all.size(); len += 37) {
        std::string part = all.substr(0, len);
        auto back = base64::Decode(base64::Encode(part, a, pad), a, pad);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, part);
      }
    }
  }
}

TEST(Base64Test, StrictDecodingRejects) {
  struct Case {
    const char* text;
    bool pad;
  } cases[] = {
      {"Zg", true},       // padding missing
      {"Zg=", true},      // padding short
      {"Zg===", true},
      {"Zg==", false},    // padding where none is allowed
      {"Zm8=", false},
      {"Z", false},       // a lone character holds no byte
      {"Zm9v\n", true},   // no white space
      {"Zm 9v", true},
      {"Zh==", true},     // unused bits set ("f" is Zg==)
      {"Zm9=", true},     // unused bits set ("fo" is Zm8=)
      {"=Zg=", true},
      {"Zm9vYg==Zg==", true},  // padding inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // In "Zh==" the "h" is 33, or 100001, and only its top two bits belong to the byte. The other
    // four must be zero, as in "g", which is 32.
    auto r = base64::Decode(c.text, Alphabet::Standard, c.pad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("illegal base64 data"), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo
