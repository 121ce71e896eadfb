#pragma once
// The answer forms every handler of the front uses: JSON values and errors,
// the plain-text not-found reply, redirects and bare status answers.

#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "httpapi/http.h"

namespace kivo::httpapi {

// With err set: WriteError(500, err). Otherwise Content-Type "application/json",
// the status and the value as JSON text followed by a newline.
void WriteJSON(ResponseWriter& w, int status, const Json& value, const Error& err = Error());
// Content-Type "application/json", the status and {"error": text} with a newline.
void WriteError(ResponseWriter& w, int status, std::string_view text);
void WriteError(ResponseWriter& w, int status, const Error& err);

// A plain-text error: "text\n" as text/plain; charset=utf-8, nosniff.
void ReplyText(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void NotFound(ResponseWriter& w);
// A status with an empty body (405 for a wrong method).
void ReplyStatus(ResponseWriter& w, int status);
// Location is url with its path cleaned (a final slash kept) and bytes from 0x80
// percent-escaped; a GET gets a short HTML body naming the address.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace kivo::httpapi
