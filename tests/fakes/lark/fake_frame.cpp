/*
 * Encodes and decodes frames in the protocol buffers wire format, where each field is a tag,
 * holding the field number and a wire type, followed by its value. Encoding writes the fields in
 * number order and nests each header as a small message of its own. Decoding walks the bytes with
 * FrameReader, for the frame and again for each header, and gives no frame at all once a read has
 * failed.
 */
#include "fakes/lark/fake_frame.h"

namespace kivo::fakes {

namespace {

// Seven bits to a byte, lowest group first, with the top bit set while more follow: 300 is written
// as 0xAC 0x02.
void frameVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void frameTag(std::string& out, int field, int wire) { frameVarint(out, static_cast<uint64_t>(field << 3 | wire)); }

void frameBytes(std::string& out, int field, std::string_view s) {
  frameTag(out, field, 2);
  frameVarint(out, s.size());
  out.append(s);
}

// A cursor over bytes it does not own. A failed read clears ok for good and returns zero or empty
// text, so callers check ok before they use a value.
struct FrameReader {
  std::string_view in;
  size_t at = 0;
  bool ok = true;

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) break;
      auto b = static_cast<unsigned char>(in[at++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view bytes() {
    uint64_t n = varint();
    // Comparing with what is left, instead of adding n to at, keeps a huge length from wrapping
    // past the check.
    if (!ok || n > in.size() - at) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(at, n);
    at += n;
    return s;
  }
  void skip(int wire) {
    if (wire == 0) {
      varint();
    } else if (wire == 2) {
      bytes();
    } else if (wire == 1 && in.size() - at >= 8) {
      at += 8;
    } else if (wire == 5 && in.size() - at >= 4) {
      at += 4;
    } else {
      ok = false;
    }
  }
};

std::optional<std::pair<std::string, std::string>> decodeFrameHeader(std::string_view bytes) {
  FrameReader r{bytes};
  std::pair<std::string, std::string> h;
  while (r.ok && r.at < r.in.size()) {
    uint64_t tag = r.varint();
    int field = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if (!r.ok) break;
    if ((field == 1 || field == 2) && wire == 2) {
      (field == 1 ? h.first : h.second) = std::string(r.bytes());
    } else {
      r.skip(wire);
    }
  }
  if (!r.ok) return std::nullopt;
  return h;
}

}  // namespace

std::string FakeFrame::Header(std::string_view key) const {
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return {};
}

std::string EncodeFakeFrame(const FakeFrame& f) {
  std::string out;
  frameTag(out, 1, 0);
  frameVarint(out, f.SeqID);
  frameTag(out, 2, 0);
  frameVarint(out, f.LogID);
  // int32 values are written sign-extended to 64 bits.
  frameTag(out, 3, 0);
  frameVarint(out, static_cast<uint64_t>(static_cast<int64_t>(f.Service)));
  frameTag(out, 4, 0);
  frameVarint(out, static_cast<uint64_t>(static_cast<int64_t>(f.Method)));
  for (const auto& [k, v] : f.Headers) {
    std::string h;
    frameBytes(h, 1, k);
    frameBytes(h, 2, v);
    frameBytes(out, 5, h);
  }
  if (f.PayloadEncoding) frameBytes(out, 6, *f.PayloadEncoding);
  if (f.PayloadType) frameBytes(out, 7, *f.PayloadType);
  if (f.Payload) frameBytes(out, 8, *f.Payload);
  if (f.LogIDNew) frameBytes(out, 9, *f.LogIDNew);
  return out;
}

std::optional<FakeFrame> DecodeFakeFrame(std::string_view bytes) {
  FrameReader r{bytes};
  FakeFrame f;
  unsigned seen = 0;
  while (r.ok && r.at < r.in.size()) {
    uint64_t tag = r.varint();
    if (!r.ok) break;
    int field = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if (field >= 1 && field <= 4 && wire == 0) {
      uint64_t v = r.varint();
      // One bit for each field found: 2, 4, 8 and 16 for fields 1 to 4 add up to the 0x1e tested
      // at the end, so a field written as zero still counts as present.
      seen |= 1u << field;
      if (field == 1) f.SeqID = v;
      if (field == 2) f.LogID = v;
      if (field == 3) f.Service = static_cast<int32_t>(v);
      if (field == 4) f.Method = static_cast<int32_t>(v);
    } else if (field >= 5 && field <= 9 && wire == 2) {
      std::string_view s = r.bytes();
      if (!r.ok) break;
      if (field == 5) {
        auto h = decodeFrameHeader(s);
        if (!h) return std::nullopt;
        f.Headers.push_back(std::move(*h));
      }
      // A repeated field replaces the earlier value, while headers pile up in the order read.
      if (field == 6) f.PayloadEncoding = std::string(s);
      if (field == 7) f.PayloadType = std::string(s);
      if (field == 8) f.Payload = std::string(s);
      if (field == 9) f.LogIDNew = std::string(s);
    } else {
      r.skip(wire);
    }
  }
  if (!r.ok || seen != 0x1e) return std::nullopt;
  return f;
}

}  // namespace kivo::fakes
