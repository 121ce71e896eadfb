/*
 * Checks decoding and encoding of binary frames in the protobuf wire format against hand-written
 * bytes. The decode table and the field-by-field test build on kMinimal, a frame with just the
 * four required fields, so a refused row fails for what it adds, leaves out or alters. The encode
 * test pins the exact bytes of one frame, then sends fuller frames through EncodeFrame and
 * DecodeFrame and compares what comes back.
 */
#include "lark/frame.h"

#include <gtest/gtest.h>

namespace kivo::lark {
namespace {

// Takes ints because 0xff in a list of signed char would be a narrowing error. Adding byte by byte
// also keeps zero bytes, where a C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Pairs of tag and one-byte value, where a tag is field number * 8 + wire type: 0x08 is field 1 as
// a varint, here 1. Fields 2, 3 and 4 hold 2, 3 and 1.
const std::string kMinimal = bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x01});

struct DecodeCase {
  const char* name;
  std::string input;
  bool ok;
};

TEST(FrameDecode, TableOfByteStrings) {
  // The negative length is nine 0xff and a 0x01, a ten-byte varint with all 64 bits set, or -1
  // when signed. Unknown fields are accepted but must be complete: 0x6d is field 13 as fixed32,
  // which needs four bytes and gets two.
  const DecodeCase cases[] = {
      {"the four required fields", kMinimal, true},
      {"without method", bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03}), false},
      {"without SeqID", bytes({0x10, 0x02, 0x18, 0x03, 0x20, 0x01}), false},
      {"empty input", "", false},
      {"a header with key and value", kMinimal + bytes({0x2a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'}), true},
      {"a header without value", kMinimal + bytes({0x2a, 0x03, 0x0a, 0x01, 'k'}), false},
      {"a header without key", kMinimal + bytes({0x2a, 0x03, 0x12, 0x01, 'v'}), false},
      {"SeqID as a length-delimited field", bytes({0x0a, 0x01, 0x00, 0x10, 0x02, 0x18, 0x03, 0x20, 0x01}), false},
      {"payload as a varint", kMinimal + bytes({0x40, 0x01}), false},
      {"header key as a varint", kMinimal + bytes({0x2a, 0x04, 0x08, 0x01, 0x12, 0x00}), false},
      {"a truncated varint", bytes({0x08, 0xff}), false},
      {"an over-long varint", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x10,
                                     0x02, 0x18, 0x03, 0x20, 0x01}),
       false},
      {"a negative length", kMinimal + bytes({0x42, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false},
      {"a length past the end", kMinimal + bytes({0x42, 0x05, 'a', 'b'}), false},
      {"an unknown varint field", kMinimal + bytes({0x50, 0x05}), true},
      {"an unknown length-delimited field", kMinimal + bytes({0x5a, 0x02, 'x', 'y'}), true},
      {"an unknown fixed64 field", kMinimal + bytes({0x61, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"a truncated unknown fixed32 field", kMinimal + bytes({0x6d, 1, 2}), false},
      {"tag zero", kMinimal + bytes({0x00, 0x00}), false},
  };
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.input);
    EXPECT_EQ(f.ok(), c.ok) << c.name << (f.ok() ? "" : ": " + f.error().message());
  }
}

TEST(FrameDecode, ReadsEveryField) {
  // The first header is 0x0c = 12 bytes long: tag, length and four letters for the key, and the
  // same for the value.
  std::string in = kMinimal + bytes({0x2a, 0x0c, 0x0a, 0x04, 't', 'y', 'p', 'e', 0x12, 0x04, 'c', 'a', 'r', 'd',
                                     0x2a, 0x0b, 0x0a, 0x04, 't', 'y', 'p', 'e', 0x12, 0x03, 'x', 'y', 'z',
                                     0x32, 0x01, 'e', 0x3a, 0x01, 't', 0x42, 0x02, '{', '}', 0x4a, 0x02, 'l', 'n'});
  auto f = DecodeFrame(in);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->SeqID, 1u);
  EXPECT_EQ(f->LogID, 2u);
  EXPECT_EQ(f->Service, 3);
  EXPECT_EQ(f->Method, 1);
  ASSERT_EQ(f->Headers.size(), 2u);
  EXPECT_EQ(f->HeaderValue("type"), "card");  // the first of two type headers
  EXPECT_EQ(f->PayloadEncoding, "e");
  EXPECT_EQ(f->PayloadType, "t");
  ASSERT_TRUE(f->Payload.has_value());
  EXPECT_EQ(*f->Payload, "{}");
  EXPECT_EQ(f->LogIDNew, "ln");
}

TEST(FrameEncode, PingBytesAndRoundTrip) {
  Frame ping;
  ping.Service = 7;
  ping.Headers.push_back({"type", "ping"});
  auto enc = EncodeFrame(ping);
  ASSERT_TRUE(enc.ok());
  // Fields in number order, the empty texts as zero-length fields, no payload.
  EXPECT_EQ(*enc, bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x07, 0x20, 0x00, 0x2a, 0x0c, 0x0a, 0x04, 't', 'y', 'p', 'e',
                         0x12, 0x04, 'p', 'i', 'n', 'g', 0x32, 0x00, 0x3a, 0x00, 0x4a, 0x00}));

  Frame data;
  // 2^40 does not fit in 32 bits, so a SeqID cut to that width would come back as 0.
  data.SeqID = 1ull << 40;
  data.LogID = 99;
  data.Service = -3;
  data.Method = 1;
  data.Headers = {{"type", "event"}, {"sum", "2"}, {"seq", "0"}};
  // The explicit length of 9 keeps the leading zero byte; without it the string would end there
  // and be empty.
  data.Payload = std::string("\x00\xff{\"a\":1}", 9);
  data.LogIDNew = "log-new";
  auto back = DecodeFrame(*EncodeFrame(data));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, data);

  // A payload that is present but empty must not come back as an absent one. The ping above left
  // Payload unset and got no field 8 at all.
  Frame empty_payload = data;
  empty_payload.Payload = std::string();
  auto back2 = DecodeFrame(*EncodeFrame(empty_payload));
  ASSERT_TRUE(back2.ok());
  EXPECT_TRUE(back2->Payload.has_value());
}

}  // namespace
}  // namespace kivo::lark
