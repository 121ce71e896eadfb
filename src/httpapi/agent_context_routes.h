#pragma once
// The agent routes that read a session's Feishu/Lark chat context and history.
// Public at the gate: the session token in the request is the authorisation.

#include <string>
#include <vector>

#include "httpapi/http.h"

namespace kivo::session {
class Manager;
}

namespace kivo::httpapi {

// X-Kivo-Agent-Token, then X-Wendle-Hook-Token, then "Authorization: Bearer <token>";
// "" when none (refused by the Manager).
std::string AgentSessionBearerToken(const Request& r);

// GET /api/sessions/<id>/lark/{context,messages}; rest is what follows "lark".
void HandleAgentLarkContext(session::Manager* manager, const Request& r, ResponseWriter& w,
                            const std::string& id, const std::vector<std::string>& rest);

}  // namespace kivo::httpapi
