// JSON request bodies: the first value decides, whatever follows it; invalid
// UTF-8 inside strings reads as U+FFFD; errors read without library prefixes.

#include <string>

#include <gtest/gtest.h>

#include "httpapi/limited_json.h"

namespace kivo::httpapi {
namespace {

TEST(DecodeJSONBody, Table) {
  struct Case {
    const char* what;
    std::string body;
    size_t cap;
    std::string value;  // the decoded value's compact text, when it decodes
    std::string error;  // the error's text (a prefix of it), when it does not
  };
  const std::string big(70000, 'x');
  // A string whose three-byte character straddles the decoder's 4096-byte reads.
  const std::string straddle = "{\"a\":\"" + std::string(4096 - 7, 'x') + "会\"}";
  const Case cases[] = {
      {"an object", "{\"a\":1}", kLimitedJSONBytes, "{\"a\":1}", ""},
      {"padding past the cap", "{\"a\":1}" + std::string(70000, ' '), kLimitedJSONBytes,
       "{\"a\":1}", ""},
      {"anything after the value", "{\"a\":1} {\"b\":", kLimitedJSONBytes, "{\"a\":1}", ""},
      {"invalid UTF-8 in a string", "{\"a\":\"x\xff" "y\xe4\xbc\"}", kLimitedJSONBytes,
       "{\"a\":\"x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd\"}", ""},
      {"a character across reads", straddle, kLimitedJSONBytes, straddle, ""},
      {"no cap of its own", "[\"" + big + "\"]", kNoBodyCap, "[\"" + big + "\"]", ""},
      {"empty", "", kLimitedJSONBytes, "", "EOF"},
      {"blank", " \r\n\t ", kLimitedJSONBytes, "", "EOF"},
      {"cut short", "{\"a\":", kLimitedJSONBytes, "", "unexpected EOF"},
      {"not JSON", "{\"a\":x}", kLimitedJSONBytes, "", "invalid JSON: "},
      {"a number too large", "1e400", kLimitedJSONBytes, "", "invalid JSON: "},
      {"a value past the cap", "[\"" + big + "\"]", kLimitedJSONBytes, "",
       "http: request body too large"},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = c.body;
    auto got = DecodeJSONBody(r, c.cap);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->dump(), c.value) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      const std::string text = got.error().message();
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.what << ": " << text;
      EXPECT_EQ(text.find("[json.exception"), std::string::npos) << c.what << ": " << text;
      if (c.error == "EOF") {
        EXPECT_TRUE(got.error().Is(ErrEmptyBody())) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::httpapi
