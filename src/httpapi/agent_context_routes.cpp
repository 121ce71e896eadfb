/*
 * Answers an agent's GET for the Lark chat context or the messages of its session. The handler
 * settles method, path and query first, then hands the session id and token to the manager, whose
 * errors include the one for an invalid token. A failed result gets its status from one shared
 * mapping, while a call that succeeds without finding anything becomes a 404.
 */
#include "httpapi/agent_context_routes.h"

#include <charconv>

#include "common/context.h"
#include "common/strings.h"
#include "httpapi/replies.h"
#include "session/manager.h"

namespace kivo::httpapi {
namespace {

constexpr int kDefaultLimit = 50;

// A decimal integer (an optional "+" sign allowed) greater than zero.
bool ParsePositive(const std::string& text, int& out) {
  // std::from_chars takes no leading "+", so one is stripped first: "+20" gives 20. "20x" stops
  // before the end, "0" is not positive and a value too big for int sets ec; all are refused with
  // out untouched.
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '-' || v.front() == '+') return false;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return false;
  out = n;
  return true;
}

void WriteAgentLarkContextError(ResponseWriter& w, const Error& err) {
  // 502 stands for every error that matches none of the three kinds below.
  int status = 502;
  if (err.Is(session::ErrInvalidAgentContextToken())) {
    status = 401;
  } else if (err.Is(session::ErrSessionNotBoundToLarkChat())) {
    status = 409;
  } else if (err.Is(session::ErrLarkContextServiceUnavailable())) {
    status = 503;
  }
  WriteError(w, status, err);
}

}  // namespace

void HandleAgentLarkContext(session::Manager* manager, const Request& r, ResponseWriter& w,
                            const std::string& id, const std::vector<std::string>& rest) {
  if (r.method != "GET" || manager == nullptr || rest.size() != 1) return NotFound(w);
  const std::string token = AgentSessionBearerToken(r);

  if (rest[0] == "context") {
    auto got = manager->AgentLarkContext(r.ctx, id, token);
    if (!got) return WriteAgentLarkContextError(w, got.error());
    if (!got->found) return NotFound(w);
    return WriteJSON(w, 200, session::LarkAgentContextToJson(got->value));
  }
  if (rest[0] != "messages") return NotFound(w);

  int limit = kDefaultLimit;
  const std::string rawLimit = TrimUnicodeSpace(r.QueryValue("limit"));
  // A missing or blank limit keeps the default of 50; one that is present but unreadable is
  // refused instead of falling back to it.
  if (!rawLimit.empty() && !ParsePositive(rawLimit, limit)) {
    return WriteError(w, 400, "limit must be a positive integer");
  }
  const std::string scope = r.QueryValue("scope");
  if (!scope.empty() && scope != "group") return WriteError(w, 400, "scope must be group or omitted");

  auto got = manager->AgentLarkMessages(r.ctx, id, token, limit, scope);
  if (!got) return WriteAgentLarkContextError(w, got.error());
  if (!got->found) return NotFound(w);
  WriteJSON(w, 200, session::LarkChatMessagePageToJson(got->value));
}

}  // namespace kivo::httpapi
