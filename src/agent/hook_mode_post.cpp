/*
 * Builds and sends the one HTTP request that reports a finished turn. PostAgentTurnCompleted takes
 * address, session and token from the environment and passes them to PostAgentTurnCompletedTo,
 * which trims them and makes the call. When one of the three is empty it returns success without a
 * request.
 */
#include <cstdlib>

#include "agent/hook_mode.h"
#include "common/http_client.h"
#include "common/strings.h"

namespace kivo::agent {

namespace {

// One path segment: unreserved characters and the sub-delimiters a segment
// may hold stay, everything else is percent-encoded.
std::string EscapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                      c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // The high four bits give the first digit and the low four the second: '/' is 0x2F and
      // becomes %2F, so an ID cannot add a path segment.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FirstNonEmptyEnv(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const char* v = std::getenv(name.c_str());
    if (!v) continue;
    std::string t = TrimUnicodeSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Each value is looked up separately, and in each pair the KIVO_ name wins unless it is unset or
// blank.
Error PostAgentTurnCompleted(const std::string& body) {
  return PostAgentTurnCompletedTo(body, FirstNonEmptyEnv({"KIVO_API_URL", "WENDLE_HOOK_URL"}),
                                  FirstNonEmptyEnv({"KIVO_SESSION_ID", "WENDLE_SESSION_ID"}),
                                  FirstNonEmptyEnv({"KIVO_SESSION_TOKEN", "WENDLE_HOOK_TOKEN"}));
}

Error PostAgentTurnCompletedTo(const std::string& body, const std::string& base, const std::string& sessionID,
                               const std::string& token) {
  // Trailing slashes are removed because the path appended below brings its own.
  std::string url = TrimUnicodeSpace(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string id = TrimUnicodeSpace(sessionID);
  const std::string tok = TrimUnicodeSpace(token);
  // No endpoint: the agent runs outside a session of ours.
  if (url.empty() || id.empty() || tok.empty()) return Error();
  HttpRequest req;
  req.method = "POST";
  req.url = url + "/api/sessions/" + EscapePathSegment(id) + "/hook/turn-ended";
  req.headers = {{"Content-Type", "application/json"}, {"X-Kivo-Agent-Token", tok}};
  req.body = body;
  req.timeout = kTurnEndedPostLimit;
  auto resp = HttpDo(req);
  if (!resp) return resp.error();
  // Any 2xx status counts as delivered, 204 as well as 200; the response body is not looked at.
  if (resp->status < 200 || resp->status > 299) {
    return Error::New("Kivo notify callback returned HTTP " + std::to_string(resp->status));
  }
  return Error();
}

}  // namespace kivo::agent
