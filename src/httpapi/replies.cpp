/*
 * Writes the common answer forms onto a ResponseWriter. Each one sets its headers first, then the
 * status, then any body, because headers must be in place before the status goes out. Errors given
 * as an Error object end in the text form of WriteError, and the not-found reply goes through
 * ReplyText. Redirect first cleans and escapes its target, then uses that one result for both the
 * header and the link.
 */
#include "httpapi/replies.h"

#include <string>

#include "common/lexical_path.h"
#include "httpapi/url_path.h"

namespace kivo::httpapi {
namespace {

// Covers both element text and quoted attribute values. Working character by character in one pass
// keeps the ampersands it adds from being escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view RedirectText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
  }
}

// A path-only address keeps its query as it is; only the path part is cleaned.
std::string CleanLocation(std::string_view url) {
  // Full URLs and relative targets pass through untouched. From here on path starts with "/", so
  // it is never empty and back() below is valid.
  if (url.empty() || url.front() != '/') return std::string(url);
  std::string_view path = url, query;
  size_t q = url.find('?');
  if (q != std::string_view::npos) {
    path = url.substr(0, q);
    query = url.substr(q);
  }
  std::string cleaned = PathClean(path);
  // Cleaning drops a final slash, so it is put back: "/a/../b/?x=1" becomes "/b", then "/b/", then
  // "/b/?x=1".
  if (path.back() == '/' && cleaned.back() != '/') cleaned += '/';
  cleaned += query;
  return cleaned;
}

}  // namespace

void WriteJSON(ResponseWriter& w, int status, const Json& value, const Error& err) {
  if (err) {
    WriteError(w, 500, err);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(JsonDump(value));
  w.Write("\n");
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  Json body = Json::object();
  body["error"] = std::string(text);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(JsonDump(body));
  w.Write("\n");
}

void WriteError(ResponseWriter& w, int status, const Error& err) {
  WriteError(w, status, err.message());
}

void ReplyText(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not match the text written here.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w) { ReplyText(w, 404, "404 page not found"); }

void ReplyStatus(ResponseWriter& w, int status) { w.WriteHeader(status); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string location = HexEscapeNonASCII(CleanLocation(url));
  w.header().Set("Location", location);
  // Looked up before the type is set below, since afterwards it would always be found. A caller
  // that set its own type gets no HTML body, and HEAD gets the type without the body.
  bool had_type = w.header().Has("Content-Type");
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(RedirectText(status)) +
            "</a>.\n\n");
  }
}

}  // namespace kivo::httpapi
