#pragma once
// The HTTP front's own request and response types. They carry no Beast types,
// so that handlers and the headers they include stay light to compile.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace kivo::httpapi {

// The accepted connection behind a request, defined in httpapi/connection.h
// (which brings in Asio and Beast). A handler that upgrades the connection,
// such as a WebSocket bridge, includes that header and takes it over there.
struct Connection;
// The body still on the connection (httpapi/request_body.h).
class BodyStream;

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Whether any value of name holds token in its comma-separated list,
  // compared without regard to case ("Connection: keep-alive, Upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;
  std::string target;     // the request URI as received ("/a%20b?x=1")
  std::string path;       // the percent-decoded path ("/a b")
  std::string raw_path;   // the path as received, still escaped ("/a%20b")
  std::string raw_query;  // after "?", still escaped; "" when none
  Headers headers;
  // The body of a request built in memory. A request read from a connection
  // leaves it empty: its body is read through body_stream, with the route's
  // own cap (httpapi/request_body.h), once the access gate has let it through.
  std::string body;
  BodyStream* body_stream = nullptr;
  std::string peer;  // remote address as "ip:port", IPv6 as "[::1]:port"
  bool tls = false;  // this server speaks plain HTTP; kept for the cookie's Secure flag
  // The connection this request arrived on; null for requests built in memory.
  Connection* connection = nullptr;
  // Ends when the client closes the connection (or the server shuts it down)
  // and once the handler has returned; the routes pass it to their work, so
  // that work the client gave up on stops. Never ends for requests built in memory.
  Context ctx = Context::Background();

  // The first value of key in the query, decoded; "" when absent.
  std::string QueryValue(std::string_view key) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers of the answer; changes after the status was written have no effect.
  virtual Headers& header() = 0;
  // Sets the status once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; writes status 200 first when none was written.
  virtual void Write(std::string_view data) = 0;
  // Sends what was written so far and keeps the answer open (chunked), for
  // answers that report progress while the request runs.
  virtual Error Flush() = 0;
  // Whether a status has been written.
  virtual bool wrote_header() const = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

}  // namespace kivo::httpapi
