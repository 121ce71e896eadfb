#include "lark/frame.h"

#include "lark/frame.pb.h"

namespace kivo::lark {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };
constexpr uint32_t kAnyWireType = 0xFFFFFFFF;  // a field the check does not know

// The generated parser files a known field of the wrong wire type among the
// unknown fields instead of refusing it, so the wire types are checked first.
class WireScanner {
 public:
  explicit WireScanner(std::string_view b) : b_(b) {}
  bool AtEnd() const { return pos_ >= b_.size(); }

  Error Varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return Error::New("frame: truncated varint");
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      if (shift == 63 && c > 1) return Error::New("frame: varint overflow");
      out |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return Error();
    }
    return Error::New("frame: varint overflow");
  }

  Error Bytes(std::string_view& out) {
    uint64_t n = 0;
    if (Error err = Varint(n)) return err;
    if (static_cast<int64_t>(n) < 0 || n > static_cast<uint64_t>(INT32_MAX)) {
      return Error::New("frame: negative length");
    }
    if (n > b_.size() - pos_) return Error::New("frame: unexpected end of data");
    out = b_.substr(pos_, n);
    pos_ += n;
    return Error();
  }

  Error Skip(uint32_t wt) {
    uint64_t v = 0;
    std::string_view s;
    switch (wt) {
      case kVarint: return Varint(v);
      case kFixed64: return Advance(8);
      case kFixed32: return Advance(4);
      case kLength: return Bytes(s);
      case kStartGroup: return SkipGroup();
      default: return Error::New("frame: illegal wire type");
    }
  }

 private:
  Error Advance(size_t n) {
    if (n > b_.size() - pos_) return Error::New("frame: unexpected end of data");
    pos_ += n;
    return Error();
  }
  Error SkipGroup() {
    for (int depth = 1; depth > 0;) {
      uint64_t tag = 0;
      if (Error err = Varint(tag)) return err;
      uint32_t wt = static_cast<uint32_t>(tag & 7);
      if (wt == kEndGroup) {
        --depth;
      } else if (wt == kStartGroup) {
        if (++depth > 64) return Error::New("frame: groups nested too deep");
      } else if (Error err = Skip(wt)) {
        return err;
      }
    }
    return Error();
  }

  std::string_view b_;
  size_t pos_ = 0;
};

// The wire type each known field must have (0 for fields of any type), and
// how to look inside a nested message; a frame whose fields are of the wrong
// type is refused before the generated parser would file them as unknown.
Error checkWireTypes(std::string_view bytes, uint32_t (*want)(uint64_t field), const char* what,
                     Error (*nested)(uint64_t field, std::string_view bytes)) {
  WireScanner s(bytes);
  while (!s.AtEnd()) {
    uint64_t tag = 0;
    if (Error err = s.Varint(tag)) return err;
    uint64_t field = tag >> 3;
    uint32_t wt = static_cast<uint32_t>(tag & 7);
    if (field == 0) return Error::New("frame: illegal tag 0");
    const uint32_t expected = want(field);
    if (expected != kAnyWireType && wt != expected) {
      return Error::New(std::string("frame: wrong wire type for ") + what + std::to_string(field));
    }
    if (nested && wt == kLength) {
      std::string_view inner;
      if (Error err = s.Bytes(inner)) return err;
      if (Error err = nested(field, inner)) return err;
      continue;
    }
    if (Error err = s.Skip(wt)) return err;
  }
  return Error();
}

uint32_t headerWireType(uint64_t field) { return field == 1 || field == 2 ? kLength : kAnyWireType; }

uint32_t frameWireType(uint64_t field) {
  if (field >= 1 && field <= 4) return kVarint;
  if (field >= 5 && field <= 9) return kLength;
  return kAnyWireType;
}

Error checkHeaderField(uint64_t field, std::string_view bytes) {
  return field == 5 ? checkWireTypes(bytes, headerWireType, "header field ", nullptr) : Error();
}

Error checkFrame(std::string_view bytes) {
  return checkWireTypes(bytes, frameWireType, "field ", checkHeaderField);
}

}  // namespace

std::string Frame::HeaderValue(std::string_view key) const {
  for (const auto& h : Headers) {
    if (h.Key == key) return h.Value;
  }
  return {};
}

Result<std::string> EncodeFrame(const Frame& frame) {
  pb::Frame m;
  m.set_seqid(frame.SeqID);
  m.set_logid(frame.LogID);
  m.set_service(frame.Service);
  m.set_method(frame.Method);
  for (const auto& h : frame.Headers) {
    pb::Header* ph = m.add_headers();
    ph->set_key(h.Key);
    ph->set_value(h.Value);
  }
  m.set_payload_encoding(frame.PayloadEncoding);
  m.set_payload_type(frame.PayloadType);
  if (frame.Payload) m.set_payload(*frame.Payload);
  m.set_logidnew(frame.LogIDNew);
  std::string out;
  if (!m.SerializeToString(&out)) return Error::New("frame: encoding failed");
  return out;
}

Result<Frame> DecodeFrame(std::string_view bytes) {
  if (Error err = checkFrame(bytes)) return err;
  pb::Frame m;
  if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error::New("frame: malformed frame");
  }
  if (!m.IsInitialized()) {
    return Error::New("frame: missing required fields: " + m.InitializationErrorString());
  }
  Frame f;
  f.SeqID = m.seqid();
  f.LogID = m.logid();
  f.Service = m.service();
  f.Method = m.method();
  for (const auto& h : m.headers()) f.Headers.push_back({h.key(), h.value()});
  f.PayloadEncoding = m.payload_encoding();
  f.PayloadType = m.payload_type();
  if (m.has_payload()) f.Payload = m.payload();
  f.LogIDNew = m.logidnew();
  return f;
}

}  // namespace kivo::lark
