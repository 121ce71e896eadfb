#pragma once
// A request's body, read by the handler that wants it, with that handler's
// own cap. The server reads only the header before the handler runs, so the
// access gate and a route's cap come before any byte of the body is taken in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "httpapi/http.h"

namespace kivo::httpapi {

// The body still on the connection; the server gives one to every request it
// reads (Request::body_stream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The length the request declared (Content-Length); none for a chunked body.
  virtual std::optional<uint64_t> DeclaredLength() const = 0;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<size_t> Read(char* out, size_t n) = 0;
  // The reader stops at its cap with bytes left: the connection is closed
  // after the answer rather than read on for the next request.
  virtual void StopReading() = 0;
};

// "http: request body too large"
const Error& ErrBodyTooLarge();

// Reads a request's body, at most cap bytes of it (kNoBodyCap: the server's
// own ceiling only). A request built in memory is read from Request::body.
inline constexpr size_t kNoBodyCap = 0;
class BodyReader {
 public:
  BodyReader(const Request& r, size_t cap);
  // Up to n bytes; 0 at the end. Reading past the cap is ErrBodyTooLarge;
  // a reader that stops before the cap is never judged by what follows.
  Result<size_t> Read(char* out, size_t n);

 private:
  Result<size_t> readSource(char* out, size_t n);

  const Request& r_;
  const size_t cap_;
  size_t taken_ = 0;
  bool failed_ = false;
};

// The whole body, at most cap bytes; refused unread when its declared length
// is already past the cap.
Result<std::string> ReadRequestBody(const Request& r, size_t cap);

}  // namespace kivo::httpapi
