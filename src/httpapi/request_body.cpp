/*
 * Reads a request's body under a byte cap, from the connection when there is a stream and from
 * memory otherwise. ReadRequestBody checks the declared length first and then drains a BodyReader,
 * which counts the bytes actually received.
 */
#include "httpapi/request_body.h"

#include <algorithm>
#include <cstring>

namespace kivo::httpapi {

const Error& ErrBodyTooLarge() {
  static const Error err = Error::New("http: request body too large");
  return err;
}

BodyReader::BodyReader(const Request& r, size_t cap) : r_(r), cap_(cap) {}

// Leaves taken_ alone; Read advances it after a successful read. For a body in memory, taken_ is
// also the offset of the next byte.
Result<size_t> BodyReader::readSource(char* out, size_t n) {
  if (r_.body_stream != nullptr) return r_.body_stream->Read(out, n);
  const size_t left = taken_ < r_.body.size() ? r_.body.size() - taken_ : 0;
  n = std::min(n, left);
  std::memcpy(out, r_.body.data() + taken_, n);
  return n;
}

Result<size_t> BodyReader::Read(char* out, size_t n) {
  // Once refused, the reader stays refused, whatever is asked of it later.
  if (failed_) return ErrBodyTooLarge();
  auto refuse = [&]() -> Result<size_t> {
    failed_ = true;
    if (r_.body_stream != nullptr) r_.body_stream->StopReading();
    return ErrBodyTooLarge();
  };
  if (cap_ == kNoBodyCap) {
    auto got = readSource(out, n);
    if (got.ok()) taken_ += *got;
    return got;
  }
  // Must come before the probe, or a read of zero bytes at the cap could refuse the body.
  if (n == 0) return size_t{0};
  if (taken_ == cap_) {
    // At the cap: one more byte means the body is longer than allowed.
    char probe;
    auto got = readSource(&probe, 1);
    if (!got.ok()) return got;
    if (*got > 0) return refuse();
    return size_t{0};
  }
  // Never asks past the cap: with cap 10 and 8 taken, a larger request is cut to 2, and the next
  // call probes.
  auto got = readSource(out, std::min(n, cap_ - taken_));
  if (got.ok()) taken_ += *got;
  return got;
}

Result<std::string> ReadRequestBody(const Request& r, size_t cap) {
  // The whole body is wanted: a declared length past the cap is refused unread.
  if (cap != kNoBodyCap && r.body_stream != nullptr) {
    std::optional<uint64_t> declared = r.body_stream->DeclaredLength();
    // A length equal to the cap passes. A body without a declared length is left to the reader's
    // own count.
    if (declared && *declared > cap) {
      r.body_stream->StopReading();
      return ErrBodyTooLarge();
    }
  }
  BodyReader reader(r, cap);
  std::string body;
  char buf[16384];
  while (true) {
    auto got = reader.Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) return body;
    body.append(buf, *got);
  }
}

}  // namespace kivo::httpapi
